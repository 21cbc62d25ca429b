// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands/HelperProtocol.h"

#include "os/ProcStat.h"
#include "os/Secret.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <cstdint>
#include <cstdlib>

namespace {

// Both Encode and Decode require this: a key is 1 to kHelperMaxKey bytes of lowercase ASCII
// letters, digits or underscores, so no byte of a key can be mistaken for framing.
bool ValidKey(const std::string& key)
{
    if (key.empty() || key.size() > kHelperMaxKey)
        return false;
    for (char c : key) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

// Writes `v` little-endian, low byte first: 0x01020304 becomes the bytes 04 03 02 01.
void PutU32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The inverse of PutU32: p[3] is shifted in first, so p[0] ends up as the low byte; the caller
// must have checked that four bytes are there.
uint32_t GetU32(const char* p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll(); -1 (no limit) for none.
int LeftMs(const std::optional<Clock::time_point>& deadline)
{
    if (!deadline)
        return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    // Capped at 1 << 30 so the count fits poll's int; a deadline already passed gives 0, so poll
    // returns at once and ReadFully reports ETIMEDOUT.
    return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

// Reads exactly `n` bytes by `deadline` (none: no limit), however the sender
// spreads them. 1 done; 0 closed before the first byte; -1 error, past the
// deadline or closed half-way.
int ReadFully(int fd, char* buf, size_t n, const std::optional<Clock::time_point>& deadline)
{
    size_t got = 0;
    while (got < n) {
        struct pollfd p {fd, POLLIN, 0};
        // Polls before each read, and LeftMs is recomputed on every pass (EINTR retries included),
        // so a sender that stalls half-way still runs into the same deadline.
        int rc = ::poll(&p, 1, LeftMs(deadline));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (rc < 0)
            return -1;
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        // End of stream: clean only before the first byte; after some bytes it is a truncated
        // message, reported as EPROTO.
        if (r == 0) {
            if (got == 0)
                return 0;
            errno = EPROTO;
            return -1;
        }
        got += static_cast<size_t>(r);
    }
    return 1;
}

// A negative `ms` means no deadline at all, which LeftMs turns into poll's -1.
std::optional<Clock::time_point> DeadlineIn(int ms)
{
    if (ms < 0)
        return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(ms);
}

} // namespace

// Keeps at most one field per key and the order fields were first set in; a replaced value is
// wiped before being overwritten so an old secret does not linger.
void HelperMessage::Set(const std::string& key, const std::string& value)
{
    for (auto& f : fields_) {
        if (f.first == key) {
            os::WipeString(f.second);
            f.second = value;
            return;
        }
    }
    fields_.emplace_back(key, value);
}

// Returns the first match; an absent key and a present empty value both give `fallback` when it is
// empty, so use Has to tell them apart.
std::string HelperMessage::Get(const std::string& key, const std::string& fallback) const
{
    for (const auto& f : fields_) {
        if (f.first == key)
            return f.second;
    }
    return fallback;
}

bool HelperMessage::Has(const std::string& key) const
{
    for (const auto& f : fields_) {
        if (f.first == key)
            return true;
    }
    return false;
}

bool HelperMessage::GetNumber(const std::string& key, long long min, long long max, long long& out) const
{
    if (!Has(key))
        return false;
    std::string text = Get(key);
    // More than 20 characters cannot be a long long; strtoll's ERANGE, trailing text and the [min,
    // max] bounds are checked next.
    if (text.empty() || text.size() > 20)
        return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    out = v;
    return true;
}

// Values are overwritten before the vector is cleared; keys are not wiped.
void HelperMessage::Wipe()
{
    for (auto& f : fields_)
        os::WipeString(f.second);
    fields_.clear();
}

// Payload layout per field: one key-length byte, the key, a 4-byte little-endian value length, the
// value; the frame prefixes the payload length. Example: rc=0 gives 02 'r' 'c' 01 00 00 00 '0' (8
// bytes), framed as 08 00 00 00 plus those 8, 12 bytes. An empty result means the message could
// not be encoded.
std::string HelperMessage::Encode() const
{
    if (fields_.empty() || fields_.size() > kHelperMaxFields)
        return {};
    std::string payload;
    for (const auto& [key, value] : fields_) {
        if (!ValidKey(key) || value.size() > kHelperMaxValue)
            return {};
        payload += static_cast<char>(key.size());
        payload += key;
        PutU32(payload, static_cast<uint32_t>(value.size()));
        payload += value;
    }
    if (payload.size() > kHelperMaxPayload)
        return {};
    std::string frame;
    frame.reserve(4 + payload.size());
    PutU32(frame, static_cast<uint32_t>(payload.size()));
    frame += payload;
    // The payload holds copies of every value, so it is wiped once copied into the frame.
    os::WipeString(payload);
    return frame;
}

int HelperMessage::Decode(const std::string& payload)
{
    // Discards earlier contents first; a refused payload may leave the fields decoded before the
    // fault.
    Wipe();
    size_t pos = 0;
    while (pos < payload.size()) {
        if (fields_.size() >= kHelperMaxFields)
            return 0;
        size_t keyLen = static_cast<unsigned char>(payload[pos++]);
        // Checks the key and its four length bytes are present before GetU32 reads them; pos never
        // passes size, so the subtraction cannot wrap.
        if (keyLen == 0 || keyLen > kHelperMaxKey || payload.size() - pos < keyLen + 4)
            return 0;
        std::string key = payload.substr(pos, keyLen);
        pos += keyLen;
        uint32_t valueLen = GetU32(payload.data() + pos);
        pos += 4;
        // A repeated key is refused, so a later field cannot shadow the first one Get returns.
        if (!ValidKey(key) || valueLen > kHelperMaxValue || payload.size() - pos < valueLen || Has(key))
            return 0;
        fields_.emplace_back(key, payload.substr(pos, valueLen));
        pos += valueLen;
    }
    return fields_.empty() ? 0 : 1;
}

int SendHelperMessage(int fd, const HelperMessage& message)
{
    std::string frame = message.Encode();
    os::WipeOnExit wipe(frame);
    if (frame.empty())
        return 0;
    size_t sent = 0;
    while (sent < frame.size()) {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE to the
        // process.
        ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        sent += static_cast<size_t>(n);
    }
    return 1;
}

// 1 with a decoded message, 0 when the peer closed before any byte, -1 otherwise with errno set.
int ReceiveHelperMessage(int fd, HelperMessage& message, int timeoutMs, int wholeMs)
{
    // The first byte may take `timeoutMs`; from then on the whole message
    // has `wholeMs` (by default what is left of `timeoutMs`).
    const auto firstBy = DeadlineIn(timeoutMs);
    char head[4];
    int rc = ReadFully(fd, head, 1, firstBy);
    if (rc <= 0)
        return rc;
    // Example: timeoutMs 5000, wholeMs -1, first byte after 3 s: the rest must arrive within the
    // remaining 2 s; with wholeMs 1000 it gets 1 s counted from the first byte.
    const auto wholeBy = wholeMs < 0 ? firstBy : DeadlineIn(wholeMs);
    if (ReadFully(fd, head + 1, sizeof head - 1, wholeBy) != 1)
        return -1;
    uint32_t length = GetU32(head);
    // The length is bounded before the buffer is allocated, so a hostile header cannot force a
    // large allocation.
    if (length == 0 || length > kHelperMaxPayload) {
        errno = EMSGSIZE;
        return -1;
    }
    std::string payload(length, '\0');
    os::WipeOnExit wipe(payload);
    if (ReadFully(fd, payload.data(), length, wholeBy) != 1)
        return -1;
    if (!message.Decode(payload)) {
        errno = EPROTO;
        return -1;
    }
    return 1;
}

namespace {

// The kernel never gives out a pid above this (PID_MAX_LIMIT on 64 bits).
constexpr unsigned long long kMaxPid = 4u << 20;

// Accepts every byte above space except DEL, including bytes from 0x80 up; space and newline are
// excluded because they separate words and lines.
bool NameByte(unsigned char c) { return c > 0x20 && c != 0x7f; }

// Stops after five words, dropping the rest, so any line of five or more words comes back with
// five and DecodeHolderLine refuses it; double spaces yield empty words.
std::vector<std::string_view> Words(std::string_view line)
{
    std::vector<std::string_view> words;
    while (words.size() <= 4) {
        const size_t space = line.find(' ');
        words.push_back(line.substr(0, space));
        if (space == std::string_view::npos)
            break;
        line.remove_prefix(space + 1);
    }
    return words;
}

} // namespace

// One line per holder, "pid start uid name" or, with an unknown uid, "pid name". Example: pid
// 1234, start 567, uid 1000, "vim" gives "1234 567 1000 vim\n". The first line that would overflow
// kHelperMaxValue ends the list.
std::string EncodeHolders(const std::vector<BusyHolder>& holders)
{
    std::string value;
    for (const auto& h : holders) {
        if (h.pid <= 0 || static_cast<unsigned long long>(h.pid) > kMaxPid)
            continue;
        std::string name = h.command.substr(0, kHolderMaxName);
        for (char& c : name) {
            if (!NameByte(static_cast<unsigned char>(c)))
                c = '_';
        }
        if (name.empty())
            name = "?";
        std::string line = std::to_string(h.pid) + " ";
        if (h.uid != kUnknownUid)
            line += std::to_string(h.startTime) + " " + std::to_string(h.uid) + " ";
        line += name + "\n";
        if (value.size() + line.size() > kHelperMaxValue)
            break;
        value += line;
    }
    return value;
}

// The name is the last word in both forms; the two-word form leaves start 0 and uid kUnknownUid.
bool DecodeHolderLine(std::string_view line, BusyHolder& out)
{
    const std::vector<std::string_view> words = Words(line);
    if (words.size() != 2 && words.size() != 4)
        return false;
    const std::string_view name = words.back();
    if (name.empty() || name.size() > kHolderMaxName)
        return false;
    for (char c : name) {
        if (!NameByte(static_cast<unsigned char>(c)))
            return false;
    }
    unsigned long long pid = 0, start = 0, uid = kUnknownUid;
    if (!os::ParseDecimal(words[0], kMaxPid, pid) || pid == 0)
        return false;
    // The uid bound stops below kUnknownUid, so the four-word form cannot carry the unknown marker
    // as a real uid.
    if (words.size() == 4 && (!os::ParseDecimal(words[1], ~0ull, start) || !os::ParseDecimal(words[2], kUnknownUid - 1ull, uid)))
        return false;
    out.pid = static_cast<pid_t>(pid);
    out.command.assign(name);
    out.startTime = start;
    out.uid = static_cast<uid_t>(uid);
    return true;
}

// A final newline ends the loop without counting a bad line, but an empty line between two others
// is counted in `refused`.
std::vector<BusyHolder> DecodeHolders(std::string_view value, size_t* refused)
{
    std::vector<BusyHolder> holders;
    size_t bad = 0;
    while (!value.empty()) {
        const size_t end = value.find('\n');
        BusyHolder h;
        if (DecodeHolderLine(value.substr(0, end), h))
            holders.push_back(std::move(h));
        else
            ++bad;
        if (end == std::string_view::npos)
            break;
        value.remove_prefix(end + 1);
    }
    if (refused)
        *refused = bad;
    return holders;
}
