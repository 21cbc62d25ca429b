// SPDX-License-Identifier: GPL-3.0-or-later
// The password prompt: Enter delivers the text as typed, Esc and the window
// manager's close deliver nothing; no buttons, above every other window.

#include "GuiTestSupport.h"
#include "ui/CPwdDlg.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

// Each test builds its own CPwdDlg; endings runs once per row of endings_data, while the other two
// check fixed properties.
class TestPwdDlg : public QObject {
    Q_OBJECT
private slots:
    void endings_data();
    void endings();
    void lookAndFocus();
    void focusWithHiddenOwner();
};

void TestPwdDlg::endings_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("delivered");
    // Forty characters is more than the 32 bytes named in the row below, so that row shows the
    // dialog keeps the text whole on both the field and the delivered side.
    const QString longText(40, QChar('k'));
    QTest::newRow("Enter") << "580417" << "enter" << int(QDialog::Accepted) << "580417";
    QTest::newRow("keypad Enter") << "580417" << "keypad" << int(QDialog::Accepted) << "580417";
    QTest::newRow("Enter on empty") << "" << "enter" << int(QDialog::Accepted) << "";
    QTest::newRow("spaces kept") << "  a b  " << "enter" << int(QDialog::Accepted) << "  a b  ";
    QTest::newRow("longer than 32 bytes, whole") << longText << "enter" << int(QDialog::Accepted) << longText;
    QTest::newRow("Chinese") << "凯斯匣密码" << "enter" << int(QDialog::Accepted) << "凯斯匣密码";
    // A rejected ending delivers an empty m_strPwd even after typing, so the text is copied out
    // only when the dialog is accepted.
    QTest::newRow("Esc after typing") << "580417" << "esc" << int(QDialog::Rejected) << "";
    QTest::newRow("window manager close") << "580417" << "close" << int(QDialog::Rejected) << "";
}

void TestPwdDlg::endings()
{
    QFETCH(QString, typed);
    QFETCH(QString, how);
    QFETCH(int, result);
    QFETCH(QString, delivered);

    CPwdDlg dlg;
    QString seenInField;
    // exec() blocks, so the answer runs from a zero-delay timer that fires inside exec's own event
    // loop, when the prompt is the active modal widget.
    QTimer::singleShot(0, [&] {
        auto* prompt = qobject_cast<CPwdDlg*>(QApplication::activeModalWidget());
        if (!prompt)
            return;
        TypeText(prompt->m_pPwd, typed);
        // Read before the ending key, so typed vs. seenInField checks what the field accepted and
        // typed vs. delivered checks what the ending passed on.
        seenInField = prompt->m_pPwd->text();
        if (how == "enter")
            QTest::keyClick(prompt->m_pPwd, Qt::Key_Return);
        else if (how == "keypad")
            QTest::keyClick(prompt->m_pPwd, Qt::Key_Enter, Qt::KeypadModifier);
        else if (how == "esc")
            QTest::keyClick(prompt->m_pPwd, Qt::Key_Escape);
        else
            prompt->close();
    });
    // exec() returns only after the timer's key press or close has ended the dialog.
    QCOMPARE(dlg.exec(), result);
    QCOMPARE(seenInField, typed);
    QCOMPARE(dlg.m_strPwd, delivered);
}

void TestPwdDlg::lookAndFocus()
{
    CPwdDlg dlg;
    QVERIFY(dlg.windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(dlg.windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(dlg.findChildren<QPushButton*>().isEmpty());
    QCOMPARE(dlg.m_pLabel->text(), QString("凯斯匣密码："));
    QCOMPARE(dlg.m_pPwd->echoMode(), QLineEdit::Password);
    // The label must end strictly before the field starts, so the two sit side by side with the
    // label on the left.
    QVERIFY(dlg.m_pLabel->geometry().right() < dlg.m_pPwd->geometry().left());
    QVERIFY(dlg.m_strPwd.isEmpty());
}

void TestPwdDlg::focusWithHiddenOwner()
{
    // The dialog's parent is never shown; focus must still reach the password field.
    QWidget owner; // the configuration dialog, hidden in the tray
    CPwdDlg dlg(&owner);
    QWidget* focus = nullptr;
    bool active = false;
    QTimer::singleShot(0, [&] {
        // The wait spins events until the dialog is active; then focus is read, and reject() ends
        // exec() so the test cannot hang.
        active = QTest::qWaitForWindowActive(&dlg);
        focus = QApplication::focusWidget();
        dlg.reject();
    });
    dlg.exec();
    QVERIFY(active);
    // The cast gives QCOMPARE two values of the same type.
    QCOMPARE(focus, static_cast<QWidget*>(dlg.m_pPwd));
}

QTEST_MAIN(TestPwdDlg)
#include "tst_pwddlg.moc"
