#pragma once
// Helpers of the desktop program's tests: message boxes recorded instead of
// shown, password prompts answered as a user would type, and a fixture with
// its own settings key folder and home.

#include "TestSupportCore.h"
#include "ui/KestMessageBox.h"

#include <QList>
#include <QString>

#include <string>

class CHyperLink;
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

// The environment guard and the temporary folders of the engine tests.
using testsupport::ScopedEnv;
using testsupport::TempDir;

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
    QGroupBox* group;
    QPlainTextEdit* helpText;
    QLabel* company;
    CHyperLink* link;
};
