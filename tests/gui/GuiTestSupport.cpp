// SPDX-License-Identifier: GPL-3.0-or-later
#include "GuiTestSupport.h"

#include "DriveCleanup.h"
#include "app/COrvKestDlg.h"
#include "context/VaultContext.h"
#include "local/LocalBackend.h"
#include "ui/CHyperLink.h"
#include "ui/CNewPwdDlg.h"
#include "ui/CPwdDlg.h"
#include "vdisk/VDisk.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdlib>

BoxRecorder::BoxRecorder()
{
    // Every box is recorded before it is answered. Busy boxes take the next `quitAnswers` entry
    // and YesNo boxes the next `yesAnswers` entry. An empty queue or any other kind answers false.
    // For example, with yesAnswers {true} the first question gets yes and the second gets no.
    SetKestBoxHook([this](KestBoxKind kind, const QString& text, const QString& caption) {
        boxes.append({kind, text, caption});
        if (kind == KestBoxKind::Busy)
            return !quitAnswers.isEmpty() && quitAnswers.takeFirst();
        return kind == KestBoxKind::YesNo && !yesAnswers.isEmpty() ? yesAnswers.takeFirst() : false;
    });
}

BoxRecorder::~BoxRecorder()
{
    // The hook captures `this`, so it is cleared here; later boxes must not reach a destroyed
    // recorder.
    SetKestBoxHook({});
}

QStringList BoxRecorder::texts() const
{
    QStringList list;
    for (const auto& b : boxes)
        list << b.text;
    return list;
}

void TypeText(QWidget* w, const QString& text)
{
    for (QChar c : text) {
        // Printable ASCII goes through keyClick with its own key. Every other character, Chinese
        // included, is sent with Key_unknown and the character as the event's text, which is what
        // a line edit inserts.
        if (c.unicode() < 0x80 && c.isPrint())
            QTest::keyClick(w, c.toLatin1());
        else
            QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

void AnswerNextPrompt(const QString& text, int key, int* seen)
{
    // A zero-delay timer fires once the event loop turns, which is after the caller's command has
    // started its modal loop. Until a CPwdDlg is the active modal widget, the lambda reschedules
    // itself on every turn, with no limit.
    QTimer::singleShot(0, [text, key, seen] {
        auto* prompt = qobject_cast<CPwdDlg*>(QApplication::activeModalWidget());
        if (!prompt) {
            // Not up yet: the command may still be on its way to the prompt.
            AnswerNextPrompt(text, key, seen);
            return;
        }
        TypeText(prompt->m_pPwd, text);
        // `key` arrives as an int and is cast back to a Qt key, such as Enter or Escape.
        QTest::keyClick(prompt->m_pPwd, static_cast<Qt::Key>(key));
        if (seen)
            ++*seen;
    });
}

void AnswerNewPasswords(QList<NewPasswordAnswer> answers, int* seen)
{
    // An empty list ends the chain of rescheduled answers.
    if (answers.isEmpty())
        return;
    QTimer::singleShot(0, [answers, seen]() mutable {
        auto* dlg = qobject_cast<CNewPwdDlg*>(QApplication::activeModalWidget());
        if (!dlg) {
            // Not up yet: the command may still be on its way to it.
            AnswerNewPasswords(answers, seen);
            return;
        }
        // The lambda owns its copy of the list (it is mutable), so taking the first answer leaves
        // only the remaining ones for the next dialog.
        const NewPasswordAnswer answer = answers.takeFirst();
        TypeText(dlg->m_pNewPwd, answer.password);
        TypeText(dlg->m_pConfirmPwd, answer.confirm);
        if (seen)
            ++*seen;
        // Closed now, so the next answer cannot land in this dialog.
        QTest::mouseClick(answer.ok ? dlg->m_pOk : dlg->m_pCancel, Qt::LeftButton);
        // The remaining answers wait, by the same polling, for the next dialog to come up.
        AnswerNewPasswords(answers, seen);
    });
}

DetachResult RecordingBackend::Detach(KestError&)
{
    m_calls.calls << "Detach";
    // With nothing reported open, callers go on as if no vault were attached.
    return DetachResult::NothingOpen;
}

int RecordingBackend::Open(const std::string&, const std::string& gbkPassword, const NewVaultPlan& plan, KestError&)
{
    // Only a plan with a nonzero size and the Encrypted kind counts as an encrypted creation. Only
    // then is the password kept. A plan with size 0 is logged as a plain "Open".
    const bool newEncrypted = plan.sizeGB && plan.kind == VaultKind::Encrypted;
    m_calls.calls << (newEncrypted ? "Open encrypted" : "Open");
    m_calls.createGB = plan.sizeGB;
    m_calls.allowDiscards = plan.allowDiscards;
    if (newEncrypted)
        m_calls.createPassword = gbkPassword;
    return 1;
}

int RecordingBackend::Resize(const std::string& folder, const std::string& gbkPassword, unsigned sizeGB,
                             KestError& why)
{
    m_calls.calls << "Resize";
    m_calls.resizeFolder = folder;
    m_calls.resizePassword = gbkPassword;
    m_calls.resizeGB = sizeGB;
    m_calls.resizeBusyText.clear();
    // Captures the text of the first label of any visible top-level widget named "busy" at the
    // moment of the call.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String("busy") && w->isVisible())
            if (auto* label = w->findChild<QLabel*>())
                m_calls.resizeBusyText = label->text();
    }
    // With no refusal set the resize succeeds with 1. Otherwise the reason goes into `why` and the
    // result is 0.
    if (m_calls.resizeRefusal == KestReason::None)
        return 1;
    why.Set(m_calls.resizeRefusal);
    return 0;
}

// The ScopedEnv members are declared after m_dir, so they are destroyed first. The environment is
// restored before the temporary folder goes.
DesktopFixture::DesktopFixture(bool withKey, const QString& base)
    : m_dir((base.isEmpty() ? QDir::tempPath() : base).toStdString(), "orvkest-gui-"),
      m_state("ORVKEST_STATE_DIR", m_dir / "state"),
      m_home("HOME", m_dir / "home"),
      m_lock("ORVKEST_LOCK_DIR", m_dir / "lock"),
      m_drive("ORVKEST_DRIVE", m_dir / "B"),
      m_config("XDG_CONFIG_HOME", m_dir / "config")
{
    QDir root(path(QString()));
    // mkpath makes the missing parents, so "state" exists with or without the key folder. The
    // config folder is not made.
    root.mkpath(withKey ? "state/Orv.Kest" : "state");
    root.mkpath("home");
    root.mkpath("lock");
    root.mkpath("B");
}

bool DesktopFixture::valid() const
{
    // Checks only the four folders the constructor makes.
    for (const char* dir : {"state", "home", "lock", "B"}) {
        if (!QFileInfo(path(QString::fromLatin1(dir))).isDir())
            return false;
    }
    return true;
}

bool DesktopFixture::PutImage(const QString& folder)
{
    // The mkpath result is not checked; a failure shows up as the open below failing.
    QDir().mkpath(folder);
    QFile f(folder + "/MyKest.KST");
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // Not a vault: enough to exist, never enough to open.
    f.write(QByteArray(4096, '\x5a'));
    return true;
}

void ReleaseDrive()
{
    // Clears the program's own attachment through the shared vault context first, then calls
    // ReleaseVaultDrive.
    DetachVirtualDisk(GetVaultContext(), true);
    ReleaseVaultDrive();
}

namespace {

// The dialogs' tests run as root: the drive work is done in the test's own
// process, where the tests can watch and steer it.
void UseLocalDrive()
{
    // Each request builds a fresh LocalBackend over the process-wide vault context.
    COrvKestDlg::SetBackendFactory([](KestError&) -> std::unique_ptr<IKestBackend> {
        return std::make_unique<LocalBackend>(GetVaultContext());
    });
}

// This runs during static initialization, before main, so the tests start with the local backend.
const bool kLocalDrive = [] {
    UseLocalDrive();
    return true;
}();

template <typename T>
T* Named(const QWidget& parent, const char* name)
{
    T* child = parent.findChild<T*>(QString::fromLatin1(name));
    // qFatal ends the test program with the dialog's class name and the missing name, instead of a
    // later null dereference.
    if (!child)
        qFatal("%s has no control named %s", parent.metaObject()->className(), name);
    return child;
}

} // namespace

RecordingBackendScope::RecordingBackendScope(BackendCalls& calls)
{
    // `calls` is captured by reference, so it must outlive this scope and every backend made while
    // the scope lives.
    COrvKestDlg::SetBackendFactory([&calls](KestError&) -> std::unique_ptr<IKestBackend> {
        return std::make_unique<RecordingBackend>(calls);
    });
}

RecordingBackendScope::~RecordingBackendScope()
{
    // Always restores the local backend, whatever factory was set before the scope began.
    UseLocalDrive();
}

ConfigControls::ConfigControls(const QWidget& dialog)
    : capacity(Named<QLineEdit>(dialog, "IDC_CAPACITY")),
      location(Named<QLineEdit>(dialog, "IDC_LOCATION")),
      browse(Named<QPushButton>(dialog, "IDC_BROWSE")),
      open(Named<QPushButton>(dialog, "IDC_OPEN")),
      password(Named<QPushButton>(dialog, "IDC_PASSWORD")),
      resize(Named<QPushButton>(dialog, "IDC_RESIZE")),
      encrypt(Named<QCheckBox>(dialog, "IDC_ENCRYPT")),
      encryptNote(Named<QLabel>(dialog, "IDC_ENCRYPTNOTE")),
      trim(Named<QCheckBox>(dialog, "IDC_TRIM")),
      trimNote(Named<QLabel>(dialog, "IDC_TRIMNOTE")),
      group(Named<QGroupBox>(dialog, "IDC_GROUP")),
      helpText(Named<QPlainTextEdit>(dialog, "IDC_HELPTEXT")),
      company(Named<QLabel>(dialog, "IDC_COMPANY")),
      link(Named<CHyperLink>(dialog, "IDC_WEBLINK"))
{
}
