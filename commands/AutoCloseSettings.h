#pragma once
// When the open vault closes by itself: screen lock, suspend, session end,
// idle time. Stored per user.

inline constexpr unsigned kDefaultIdleMinutes = 15;
inline constexpr unsigned kMaxIdleMinutes = 24 * 60;

struct AutoCloseSettings {
    bool onLock = true;     // screen locked
    bool onSleep = true;    // suspend / hibernate
    bool onLogout = true;   // session end / shutdown
    bool onIdle = false;    // nobody used the vault for idleMinutes
    unsigned idleMinutes = kDefaultIdleMinutes; // 1..kMaxIdleMinutes
};
