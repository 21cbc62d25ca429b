#include "app/GlobalHotkeys.h"

#include <QGuiApplication>

namespace {

// A desktop without any global shortcut mechanism: nothing registers.
class NoHotkeys : public GlobalHotkeys {
public:
    bool Register(int, char letter, QString* error) override
    {
        if (error)
            *error = QStringLiteral("this desktop offers no global shortcuts (Ctrl+Shift+%1)").arg(QChar(letter));
        return false;
    }
    void UnregisterAll() override {}
    QString Mechanism() const override { return QString(); }
};

} // namespace

std::unique_ptr<GlobalHotkeys> GlobalHotkeys::Create()
{
    if (auto x11 = CreateX11Hotkeys())
        return x11;
    // Without X11 (a Wayland session) only the compositor can watch keys
    // for everybody; it lends them out through the desktop portal.
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        if (auto portal = CreatePortalHotkeys())
            return portal;
    }
    return std::make_unique<NoHotkeys>();
}
