// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Helpers of the desktop program's tests: message boxes recorded instead of
// shown, password prompts answered as a user would type, and a fixture with
// its own settings key folder and home.

#include "TestSupportCore.h"
#include "commands/KestBackend.h"
#include "ui/KestMessageBox.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <string>

class CHyperLink;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;

struct RecordedBox {
    KestBoxKind kind;
    QString text;
    QString caption;
};

// Records every message box while it lives; questions are answered from
// `yesAnswers` (true for yes), then with no; a busy close's box from
// `quitAnswers` (true for 请这些程序退出), then with 确定.
class BoxRecorder {
public:
    BoxRecorder();
    ~BoxRecorder();
    QList<RecordedBox> boxes;
    QList<bool> yesAnswers;
    QList<bool> quitAnswers;
    QStringList texts() const;
};

// Types `text` into `w` key by key, any characters (Chinese too).
void TypeText(QWidget* w, const QString& text);

// Types `text` into the next password prompt and presses `key` (Enter or
// Esc) once the prompt is up. `seen` counts the prompts answered.
void AnswerNextPrompt(const QString& text, int key, int* seen = nullptr);

// One answer to the new vault password dialog: the two texts typed, then
// OK (`ok`) or Cancel.
struct NewPasswordAnswer {
    QString password;
    QString confirm;
    bool ok = true;
};

// Answers the next new vault password dialogs, one answer each, in order,
// each once its dialog is up. `seen` counts the dialogs answered.
void AnswerNewPasswords(QList<NewPasswordAnswer> answers, int* seen = nullptr);

// What a RecordingBackend was asked to do.
struct BackendCalls {
    QStringList calls;          // "Detach", "Open", "Open encrypted" (a new encrypted vault), "Resize", in order
    unsigned createGB = 0;      // the size of the last vault created
    std::string createPassword; // the GBK password of the last encrypted creation
    bool allowDiscards = false; // the last open's plan passed discards
    std::string resizeFolder;   // the last resize: its folder, GBK password and size
    std::string resizePassword;
    unsigned resizeGB = 0;
    QString resizeBusyText;     // what the busy window said while the last resize ran
    // Set by a test: the resizes fail with this reason (None: they succeed).
    KestReason resizeRefusal = KestReason::None;
};

// A backend that does no drive work: the detach finds nothing, an open and an
// encrypted creation succeed, a resize as `calls` says, and every request is
// written to `calls`.
class RecordingBackend : public NoBackend {
public:
    explicit RecordingBackend(BackendCalls& calls) : m_calls(calls) {}
    DetachResult Detach(KestError& why) override;
    int Open(const std::string& folder, const std::string& gbkPassword, const NewVaultPlan& plan,
             KestError& why) override;
    int Resize(const std::string& folder, const std::string& gbkPassword, unsigned sizeGB, KestError& why) override;

private:
    BackendCalls& m_calls;
};

// While it lives, the configuration dialog's drive work goes to a
// RecordingBackend writing to `calls`; afterwards to the test's own process
// again.
class RecordingBackendScope {
public:
    explicit RecordingBackendScope(BackendCalls& calls);
    ~RecordingBackendScope();
};

// The temporary folders of the engine tests.
using testsupport::TempDir;

// Sets an environment variable for a scope, through Qt: under the lock that
// Qt's own readers take. QtTest's watchdog thread reads the environment at
// every test function, and a plain setenv beside it can free the array it
// is reading.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name))
    {
        qputenv(name, QByteArray::fromStdString(value));
    }
    ~ScopedEnv()
    {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

// A settings key folder (state/Orv.Kest), a home folder, a config folder
// (XDG_CONFIG_HOME, not made) and a lock folder of the test's own, made the
// program's through the environment.
class DesktopFixture {
public:
    // `base`: the folder to make the fixture in; loop devices want a real
    // disk such as /var/tmp rather than a memory file system.
    explicit DesktopFixture(bool withKey = true, const QString& base = QString());
    // True when the fixture's folders are all there.
    bool valid() const;
    QString home() const { return path("home"); }
    QString config() const { return path("config"); }
    QString path(const QString& rel) const { return QString::fromStdString(m_dir.path()) + "/" + rel; }
    // Makes an empty file standing in for a vault image in `folder`.
    static bool PutImage(const QString& folder);

private:
    TempDir m_dir;
    ScopedEnv m_state;
    ScopedEnv m_home;
    ScopedEnv m_lock;
    ScopedEnv m_drive;
    ScopedEnv m_config;
};

// Releases whatever the vault left attached or mounted for the current
// ORVKEST_DRIVE: the program's own close first, then by force.
void ReleaseDrive();

// The configuration dialog's controls, found by their object names. A
// missing one ends the test program with its name rather than a crash.
struct ConfigControls {
    explicit ConfigControls(const QWidget& dialog);
    QLineEdit* capacity;
    QLineEdit* location;
    QPushButton* browse;
    QPushButton* open;
    QPushButton* password;
    QPushButton* resize;
    QCheckBox* encrypt;
    QLabel* encryptNote;
    QCheckBox* trim;
    QLabel* trimNote;
    QGroupBox* group;
    QPlainTextEdit* helpText;
    QLabel* company;
    CHyperLink* link;
};
