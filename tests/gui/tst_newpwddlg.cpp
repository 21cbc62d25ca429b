// SPDX-License-Identifier: GPL-3.0-or-later
// The password of a vault created encrypted: the dialog that asks it twice,
// what the configuration dialog hands the commands from it, and the
// commands asking again until both entries agree.

#include "GuiTestSupport.h"
#include "app/COrvKestDlg.h"
#include "commands/KestCommands.h"
#include "commands/KestTexts.h"
#include "context/VaultContext.h"
#include "ui/CNewPwdDlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace {

// Decodes a UTF-8 C string, such as a message constant from texts, into a QString.
QString T(const char* s)
{
    return QString::fromUtf8(s);
}

// Passing the size decodes the whole std::string as UTF-8, including any embedded zero bytes; an
// empty string gives an empty QString.
QString FromStd(const std::string& s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

} // namespace

class TestNewPwdDlg : public QObject {
    Q_OBJECT
private slots:
    // Resetting the open-vault flag around every test function means no test starts or ends with a
    // vault counted as open.
    void init() { GetVaultContext().bMounted = 0; }
    void cleanup() { GetVaultContext().bMounted = 0; }
    void answers_data();
    void answers();
    void lookAndOrder();
    void takeEmptiesTheFields();
    void mismatchThenMatch();
};

// Each row gives two entries, how the dialog is left ("ok", "enter", "cancel", "esc", or anything
// else for the close box), whether AskNewPassword returns true, and the two strings it must hand
// back.
void TestNewPwdDlg::answers_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("confirm");
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QString>("gotPassword");
    QTest::addColumn<QString>("gotConfirm");
    QTest::newRow("OK: each field where it belongs") << "first" << "second" << "ok" << true << "first" << "second";
    QTest::newRow("Enter in the confirmation presses OK") << "p1" << "p2" << "enter" << true << "p1" << "p2";
    QTest::newRow("Chinese, as UTF-8") << "凯斯匣密码" << "凯斯匣" << "ok" << true << "凯斯匣密码" << "凯斯匣";
    QTest::newRow("spaces kept") << " a b " << " a b " << "ok" << true << " a b " << " a b ";
    // Judging the entries is the commands' part: empty ones go to them too.
    QTest::newRow("empty entries still answered") << "" << "" << "ok" << true << "" << "";
    // Every way out other than OK returns false and hands back empty strings even though "secret"
    // was typed, so a cancelled dialog passes no entry on.
    QTest::newRow("Cancel") << "secret" << "secret" << "cancel" << false << "" << "";
    QTest::newRow("Esc") << "secret" << "secret" << "esc" << false << "" << "";
    QTest::newRow("close box") << "secret" << "secret" << "close" << false << "" << "";
}

// Through the configuration dialog's AskNewPassword, as the commands ask.
void TestNewPwdDlg::answers()
{
    QFETCH(QString, password);
    QFETCH(QString, confirm);
    QFETCH(QString, how);
    QFETCH(bool, answered);
    QFETCH(QString, gotPassword);
    QFETCH(QString, gotConfirm);

    DesktopFixture fx;
    COrvKestDlg owner;
    owner.OnInitDialog();
    bool prompted = false;
    QString title;
    // A zero-delay singleShot runs the lambda only once an event loop spins; it acts only if a
    // CNewPwdDlg is then the active modal widget, that is, if AskNewPassword has opened it and is
    // waiting, and otherwise prompted stays false and the QVERIFY2 after the call fails.
    QTimer::singleShot(0, [&] {
        auto* dlg = qobject_cast<CNewPwdDlg*>(QApplication::activeModalWidget());
        if (!dlg)
            return;
        prompted = true;
        title = dlg->windowTitle();
        TypeText(dlg->m_pNewPwd, password);
        TypeText(dlg->m_pConfirmPwd, confirm);
        // Each value of how leaves the dialog one way; any other value closes it as the title-bar
        // close box would.
        if (how == "ok")
            QTest::mouseClick(dlg->m_pOk, Qt::LeftButton);
        else if (how == "enter")
            QTest::keyClick(dlg->m_pConfirmPwd, Qt::Key_Return);
        else if (how == "cancel")
            QTest::mouseClick(dlg->m_pCancel, Qt::LeftButton);
        else if (how == "esc")
            QTest::keyClick(dlg->m_pNewPwd, Qt::Key_Escape);
        else
            dlg->close();
    });
    // What a previous round left in them never comes back as an answer.
    std::string gotP = "left over", gotC = "left over";
    const bool result = owner.AskNewPassword(gotP, gotC);
    QVERIFY2(prompted, "no new password dialog came up");
    QCOMPARE(title, T(texts::kNewVaultPassword));
    QCOMPARE(result, answered);
    QCOMPARE(FromStd(gotP), gotPassword);
    QCOMPARE(FromStd(gotC), gotConfirm);
    // Whichever way the dialog was left, no modal dialog stays up once AskNewPassword has
    // returned.
    QVERIFY(!QApplication::activeModalWidget());
}

void TestNewPwdDlg::lookAndOrder()
{
    CNewPwdDlg dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    QCOMPARE(dlg.windowTitle(), T(texts::kNewVaultPassword));
    QCOMPARE(dlg.m_pNewPwd->objectName(), QString("IDC_NEWPWD"));
    QCOMPARE(dlg.m_pConfirmPwd->objectName(), QString("IDC_CONFIRMPWD"));
    for (QLineEdit* e : {dlg.m_pNewPwd, dlg.m_pConfirmPwd}) {
        QCOMPARE(e->echoMode(), QLineEdit::Password);
        QVERIFY(e->text().isEmpty());
    }
    // Each field has its label on its left, on its line.
    const QList<QPair<QString, QLineEdit*>> labelled{{"新密码：", dlg.m_pNewPwd}, {"确认密码：", dlg.m_pConfirmPwd}};
    // For each label text, finds the last QLabel carrying it, then requires it to end at or left
    // of the field's left edge and its top to fall within the field's height.
    for (const auto& [text, edit] : labelled) {
        QLabel* label = nullptr;
        for (QLabel* l : dlg.findChildren<QLabel*>())
            if (l->text() == text)
                label = l;
        QVERIFY2(label, qPrintable(text));
        QVERIFY(label->geometry().right() <= edit->geometry().left());
        QVERIFY(label->geometry().top() >= edit->geometry().top());
        QVERIFY(label->geometry().top() < edit->geometry().bottom());
    }
    QVERIFY(dlg.m_pNewPwd->geometry().top() < dlg.m_pConfirmPwd->geometry().top());
    QCOMPARE(dlg.m_pOk->text(), QString("确定"));
    QVERIFY(dlg.m_pOk->isDefault());
    QCOMPARE(dlg.m_pCancel->text(), QString("取消"));
    QCOMPARE(dlg.palette().color(QPalette::Window), QColor(226, 226, 232));
    // Typing starts in the new password; Tab goes on to the confirmation,
    // then to the buttons.
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(dlg.m_pNewPwd));
    // Starting from the new password, three Tab presses must each move the focus to the next
    // widget in this list; each press goes to whatever has the focus at that moment.
    const QList<QWidget*> order{dlg.m_pNewPwd, dlg.m_pConfirmPwd, dlg.m_pOk, dlg.m_pCancel};
    for (int i = 0; i + 1 < order.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), order[i + 1]);
    }
}

void TestNewPwdDlg::takeEmptiesTheFields()
{
    CNewPwdDlg dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    TypeText(dlg.m_pNewPwd, "新的 one");
    TypeText(dlg.m_pConfirmPwd, "again");
    std::string password, confirm;
    // TakePasswords hands the entries out as UTF-8 std::strings; the mix of Chinese, a space and
    // Latin letters checks that conversion both ways.
    dlg.TakePasswords(password, confirm);
    QCOMPARE(FromStd(password), QString("新的 one"));
    QCOMPARE(FromStd(confirm), QString("again"));
    // Nothing typed stays behind in the dialog.
    QVERIFY(dlg.m_pNewPwd->text().isEmpty());
    QVERIFY(dlg.m_pConfirmPwd->text().isEmpty());
}

// The whole way from the configuration dialog: the box ticked, the question,
// a first pair that differs, the message, a second pair that agrees, and
// the creation with the second password.
void TestNewPwdDlg::mismatchThenMatch()
{
    std::string whyNot;
    // Where this machine cannot make encrypted vaults the test is skipped, unless
    // ORVKEST_EXPECT_DM_CRYPT is "1", in which case it fails; either way the reason from
    // EncryptionOffered goes into the message.
    if (!EncryptionOffered(&whyNot)) {
        if (qgetenv("ORVKEST_EXPECT_DM_CRYPT") == "1")
            QFAIL(qPrintable("dm-crypt was expected in this kernel: " + QString::fromStdString(whyNot)));
        QSKIP(qPrintable("this machine cannot create encrypted vaults, so the dialog never offers it: " +
                         QString::fromStdString(whyNot)));
    }

    DesktopFixture fx;
    BackendCalls calls;
    RecordingBackendScope backend(calls);
    BoxRecorder boxes;
    boxes.yesAnswers = {true};
    COrvKestDlg dlg;
    const ConfigControls c(dlg);
    dlg.OnInitDialog();
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    QVERIFY(c.encrypt->isEnabled());
    // The encryption box must be enabled for the click to tick it; isChecked confirms that it did.
    QTest::mouseClick(c.encrypt, Qt::LeftButton);
    QVERIFY(c.encrypt->isChecked());
    const QString folder = fx.path("new");
    QVERIFY(QDir().mkpath(folder));
    c.capacity->setText("1");
    c.location->setText(folder);

    int seen = 0;
    // Two rounds are answered: "first" against "frist" differs, "second" twice agrees; seen must
    // reach 2, so the commands asked again after the mismatch.
    AnswerNewPasswords({{"first", "frist", true}, {"second", "second", true}}, &seen);
    QTest::mouseClick(c.open, Qt::LeftButton);

    QCOMPARE(seen, 2);
    // Expected boxes in order: the encryption question, the mismatch after the first pair, then
    // the already-open message once the vault was created.
    QCOMPARE(boxes.texts(), (QStringList{T(texts::kEncryptQuestion), T(texts::kPwdMismatch), T(texts::kAlreadyOpen)}));
    // Only the agreeing second password reaches the backend, and the "1" typed as capacity becomes
    // createGB 1.
    QCOMPARE(calls.calls, (QStringList{"Detach", "Open encrypted"}));
    QCOMPARE(QByteArray::fromStdString(calls.createPassword), QByteArray("second"));
    QCOMPARE(calls.createGB, 1u);
}

QTEST_MAIN(TestNewPwdDlg)
#include "tst_newpwddlg.moc"
