// SPDX-License-Identifier: GPL-3.0-or-later
// The password change dialog without a drive: the checks before any sector
// is read, in their order, with their messages, focus and clearing.

#include "GuiTestSupport.h"
#include "commands/KestTexts.h"
#include "ui/CModifyPwdDlg.h"
#include "context/VaultContext.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

// Each private slot is a Qt Test function run by QTEST_MAIN below; init and cleanup are not tests
// themselves but run before and after every one of them.
class TestModifyPwdDlg : public QObject {
    Q_OBJECT
private slots:
    // Clearing bMounted both before and after each test function stops a test that sets it, or
    // stops early on a failed check, from leaving the vault counted as open for the next one.
    void init() { GetVaultContext().bMounted = 0; }
    void cleanup() { GetVaultContext().bMounted = 0; }
    void checksInOrder_data();
    void checksInOrder();
    void closedWhileOpen();
    void initialState();
    void cancelChangesNothing();
};

// One row per check the OK button makes, listed in the order the checks run: the open vault first,
// then the three empty fields, then agreement, then length; each row expects exactly one message.
void TestModifyPwdDlg::checksInOrder_data()
{
    QTest::addColumn<bool>("mounted");
    QTest::addColumn<QString>("oldPwd");
    QTest::addColumn<QString>("newPwd");
    QTest::addColumn<QString>("confirmPwd");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("focus");       // object name, empty: unchanged
    QTest::addColumn<QStringList>("after");   // the three fields afterwards

    // ASCII characters take one byte each, so n32 sits exactly on the 32-byte limit the rows show
    // and n33 is one byte over it.
    const QString n32(32, QChar('n'));
    const QString n33(33, QChar('n'));
    const QString zh16 = QString("凯").repeated(16); // 32 bytes in GBK
    // At two bytes a character, 17 characters make 34 bytes and are refused while 16 pass, so the
    // limit counts encoded bytes, not characters.
    const QString zh17 = QString("凯").repeated(17);
    // Turns the UTF-8 message constants into QString so they can be compared with the recorded box
    // texts.
    auto t = [](const char* s) { return QString::fromUtf8(s); };

    QTest::newRow("vault not open") << false << "old" << "new" << "new" << t(texts::kOpenFirst) << ""
                                    << QStringList{"old", "new", "new"};
    // All three fields are empty here, yet only the open-vault message appears and nothing is
    // cleared, so that check runs before the empty-field checks.
    QTest::newRow("not open wins over empty fields") << false << "" << "" << "" << t(texts::kOpenFirst) << ""
                                                     << QStringList{"", "", ""};
    QTest::newRow("current empty") << true << "" << "new" << "other" << t(texts::kEnterOldPwd) << "IDC_OLDPWD"
                                   << QStringList{"", "new", "other"};
    QTest::newRow("new empty") << true << "old" << "" << "x" << t(texts::kEnterNewPwd) << "IDC_NEWPWD"
                               << QStringList{"old", "", "x"};
    QTest::newRow("confirmation empty") << true << "old" << "new" << "" << t(texts::kEnterConfirmPwd)
                                        << "IDC_CONFIRMPWD" << QStringList{"old", "new", ""};
    // A mismatch empties the new and confirmation fields but keeps the current password, and puts
    // the focus back on the new one.
    QTest::newRow("entries differ") << true << "old" << "new1" << "new2" << t(texts::kPwdMismatch) << "IDC_NEWPWD"
                                    << QStringList{"old", "", ""};
    // The entries are compared case-sensitively: "Abc" and "abc" count as different.
    QTest::newRow("differ in case only") << true << "old" << "Abc" << "abc" << t(texts::kPwdMismatch) << "IDC_NEWPWD"
                                         << QStringList{"old", "", ""};
    // n33 would fail the length check too, but the mismatch message wins, so agreement is checked
    // before length.
    QTest::newRow("differ and too long") << true << "old" << n33 << n32 << t(texts::kPwdMismatch) << "IDC_NEWPWD"
                                         << QStringList{"old", "", ""};
    QTest::newRow("33 bytes") << true << "old" << n33 << n33 << t(texts::kPwdTooLong) << "IDC_NEWPWD"
                              << QStringList{"old", "", ""};
    QTest::newRow("17 Chinese characters") << true << "old" << zh17 << zh17 << t(texts::kPwdTooLong) << "IDC_NEWPWD"
                                           << QStringList{"old", "", ""};
    // Past every check, the next step reads the header from the drive; on a
    // machine without the vault's drive that read fails.
    QTest::newRow("32 bytes pass the checks") << true << "old" << n32 << n32 << t(texts::kReadPasswordError) << ""
                                              << QStringList{"old", n32, n32};
    QTest::newRow("16 Chinese characters pass") << true << "old" << zh16 << zh16 << t(texts::kReadPasswordError)
                                                << "" << QStringList{"old", zh16, zh16};
}

void TestModifyPwdDlg::checksInOrder()
{
    QFETCH(bool, mounted);
    QFETCH(QString, oldPwd);
    QFETCH(QString, newPwd);
    QFETCH(QString, confirmPwd);
    QFETCH(QString, message);
    QFETCH(QString, focus);
    QFETCH(QStringList, after);

    DesktopFixture fx;
    BoxRecorder boxes;
    CModifyPwdDlg dlg;
    dlg.m_strCurVault = fx.home();
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    GetVaultContext().bMounted = mounted ? 1 : 0;
    TypeText(dlg.m_pOldPwd, oldPwd);
    TypeText(dlg.m_pNewPwd, newPwd);
    TypeText(dlg.m_pConfirmPwd, confirmPwd);
    dlg.m_pConfirmPwd->setFocus();
    QTest::mouseClick(dlg.m_pOk, Qt::LeftButton);

    QCOMPARE(boxes.texts(), QStringList{message});
    QVERIFY(dlg.isVisible()); // a failed check leaves the dialog open
    // After the click, both the text in each line edit and the dialog's copies in m_strOldPwd,
    // m_strNewPwd and m_strConfirmPwd must equal the expected list, so a cleared field is cleared
    // in both places.
    QCOMPARE((QStringList{dlg.m_pOldPwd->text(), dlg.m_pNewPwd->text(), dlg.m_pConfirmPwd->text()}), after);
    QCOMPARE((QStringList{dlg.m_strOldPwd, dlg.m_strNewPwd, dlg.m_strConfirmPwd}), after);
    // An empty focus column means the check moved no focus, so it is expected on OK, the button
    // that was just clicked.
    QWidget* expectedFocus = focus.isEmpty() ? dlg.m_pOk : dlg.findChild<QWidget*>(focus);
    QCOMPARE(QApplication::focusWidget(), expectedFocus);
}

void TestModifyPwdDlg::closedWhileOpen()
{
    DesktopFixture fx;
    BoxRecorder boxes;
    // The vault counts as open while the fields are typed and is closed just before Enter, so the
    // open-vault check has to run when OK is pressed, not when the dialog came up.
    GetVaultContext().bMounted = 1;
    CModifyPwdDlg dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    TypeText(dlg.m_pOldPwd, "580417");
    TypeText(dlg.m_pNewPwd, "abc");
    TypeText(dlg.m_pConfirmPwd, "abc");
    // The close hotkey runs while the dialog is up.
    GetVaultContext().bMounted = 0;
    QTest::keyClick(dlg.m_pConfirmPwd, Qt::Key_Return); // Enter presses OK
    QCOMPARE(boxes.texts(), QStringList{QString::fromUtf8(texts::kOpenFirst)});
    QVERIFY(dlg.isVisible());
    QCOMPARE(dlg.m_pNewPwd->text(), QString("abc"));
}

void TestModifyPwdDlg::initialState()
{
    CModifyPwdDlg dlg;
    dlg.m_strCurVault = "/home/someone/vault";
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    QCOMPARE(dlg.windowTitle(), QString("修改凯斯匣密码"));
    QCOMPARE(dlg.m_pCurVault->text(), QString("/home/someone/vault"));
    QVERIFY(dlg.m_pCurVault->isReadOnly());
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(dlg.m_pOldPwd));
    for (QLineEdit* e : {dlg.m_pOldPwd, dlg.m_pNewPwd, dlg.m_pConfirmPwd}) {
        QCOMPARE(e->echoMode(), QLineEdit::Password);
        QVERIFY(e->text().isEmpty());
    }
    QCOMPARE(dlg.palette().color(QPalette::Window), QColor(226, 226, 232));
    QCOMPARE(dlg.m_pCurVault->palette().color(QPalette::Base), QColor(226, 226, 232));
    QCOMPARE(dlg.m_pOk->text(), QString("确定"));
    // OK being the default button is what lets Enter in a field press it, as closedWhileOpen
    // relies on.
    QVERIFY(dlg.m_pOk->isDefault());
    QCOMPARE(dlg.m_pCancel->text(), QString("取消"));
}

void TestModifyPwdDlg::cancelChangesNothing()
{
    BoxRecorder boxes;
    GetVaultContext().bMounted = 1;
    CModifyPwdDlg dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    TypeText(dlg.m_pOldPwd, "580417");
    // Escape in a QDialog rejects it, so the result is Rejected, the dialog is hidden and no
    // message is shown.
    QTest::keyClick(dlg.m_pOldPwd, Qt::Key_Escape);
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QVERIFY(!dlg.isVisible());
    QVERIFY(boxes.boxes.isEmpty());
}

QTEST_MAIN(TestModifyPwdDlg)
#include "tst_modifypwddlg.moc"
