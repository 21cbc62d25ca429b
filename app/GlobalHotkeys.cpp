#include "app/GlobalHotkeys.h"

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
    return std::make_unique<NoHotkeys>();
}
