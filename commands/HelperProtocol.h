// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The messages between a front end and the root helper, on a stream socket.
//
// A message is a frame: its payload's length (4 bytes, little endian), then
// the payload, a list of fields, each a key (1 byte length, 1 to 32 bytes of
// a-z, 0-9 and '_') and a value (4 bytes length, then the bytes). The first
// field is "op" in a request and "rc" in a reply. Whatever does not fit these
// limits is malformed, and the helper ends the conversation.

#include "context/KestError.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr size_t kHelperMaxPayload = 64 * 1024;
inline constexpr size_t kHelperMaxFields = 32;
inline constexpr size_t kHelperMaxKey = 32;
inline constexpr size_t kHelperMaxValue = 4096;

class HelperMessage {
public:
    HelperMessage() = default;
    ~HelperMessage() { Wipe(); }
    HelperMessage(const HelperMessage&) = default;
    HelperMessage& operator=(const HelperMessage&) = default;
    HelperMessage(HelperMessage&&) = default;
    HelperMessage& operator=(HelperMessage&&) = default;

    void Set(const std::string& key, const std::string& value);
    void Set(const std::string& key, long long value) { Set(key, std::to_string(value)); }
    // The value, or `fallback` when the key is absent.
    std::string Get(const std::string& key, const std::string& fallback = {}) const;
    // The value as a whole number in [min, max]; false when absent or not one.
    bool GetNumber(const std::string& key, long long min, long long max, long long& out) const;
    bool Has(const std::string& key) const;
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
    // Overwrites every value (passwords travel in them) and empties the list.
    void Wipe();

    // The frame's bytes; empty when the message breaks a limit.
    std::string Encode() const;
    // 1 when `payload` is a well-formed payload (without the length).
    int Decode(const std::string& payload);

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// Sends one message. 1 on success.
int SendHelperMessage(int fd, const HelperMessage& message);

// Receives one message, waiting at most `timeoutMs` (-1: no limit) for all
// of it. 1 on success; 0 when the other side closed the channel before
// a new message; -1 when the message is malformed, oversized, cut short, or
// the wait ran out (errno ETIMEDOUT then).
// `wholeMs`, when not -1, bounds the time from the message's first byte to
// its last, so that a sender cannot hold the reader with a message it never
// finishes, however slowly it drips.
int ReceiveHelperMessage(int fd, HelperMessage& message, int timeoutMs, int wholeMs = -1);

// The "holders" field of a reply, the programs that keep the drive busy: one
// line each, "PID STARTTIME UID NAME", the name without spaces or control
// characters and at most kHolderMaxName bytes. A line "PID NAME" is a
// program whose start time and user are not known (it is never asked to
// quit). The value stays within kHelperMaxValue: programs past it are left
// out.
inline constexpr size_t kHolderMaxName = 64;
std::string EncodeHolders(const std::vector<BusyHolder>& holders);
// One line (without its newline); false when it breaks the layout or a
// number is out of range, and `out` is then untouched.
bool DecodeHolderLine(std::string_view line, BusyHolder& out);
// Every line of a "holders" value; lines that break the layout are refused
// and counted in `refused`.
std::vector<BusyHolder> DecodeHolders(std::string_view value, size_t* refused = nullptr);
