// SPDX-License-Identifier: GPL-3.0-or-later
#include "os/Translation.h"

#include "os/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace os {

namespace {

// Both a null pointer and an empty string count as unset, so LC_ALL="" falls through to
// LC_MESSAGES just as an unset LC_ALL does.
bool Empty(const char* value) { return value == nullptr || *value == '\0'; }

bool IsChinese(const char* name) { return std::strncmp(name, "zh", 2) == 0; }

// "C", "POSIX" and anything beginning with "C.", such as "C.UTF-8", are plain; "C_X" or "CPOSIX"
// are not.
bool IsPlainC(const char* locale)
{
    return std::strcmp(locale, "C") == 0 || std::strcmp(locale, "POSIX") == 0 ||
           std::strncmp(locale, "C.", 2) == 0;
}

// A catalog larger than this is not ours.
constexpr off_t kMaxCatalogBytes = 4 << 20;

// Only a regular file of at most kMaxCatalogBytes is read. A read interrupted by a signal is
// retried, and a file that ends early (read returns 0) fails the whole read.
bool ReadWhole(const std::string& path, std::vector<char>& bytes)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxCatalogBytes)
        return false;
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

TextLanguage LanguageFor(const char* lcAll, const char* lcMessages, const char* lang, const char* language)
{
    // For example, LC_ALL unset, LC_MESSAGES="de_DE.UTF-8" and LANGUAGE unset give "de_DE.UTF-8",
    // which is not zh, so English.
    const char* locale = !Empty(lcAll) ? lcAll : !Empty(lcMessages) ? lcMessages : lang;
    if (Empty(locale) || IsPlainC(locale))
        return TextLanguage::Chinese;
    // Only the first two bytes of LANGUAGE are compared: "zh_CN:en" is Chinese, and "en:zh_CN" is
    // English.
    const char* first = !Empty(language) ? language : locale;
    return IsChinese(first) ? TextLanguage::Chinese : TextLanguage::English;
}

TextLanguage UserLanguage()
{
    return LanguageFor(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"),
                       std::getenv("LANGUAGE"));
}

int TextCatalog::Load(const std::string& path)
{
    entries_.clear();
    std::vector<char> bytes;
    // entries_ was cleared first, so every failing path below leaves an empty catalog.
    if (!ReadWhole(path, bytes) || bytes.size() < 28)
        return 0;
    auto word = [&](size_t at, bool swap, uint32_t& out) {
        // This is written as a subtraction so that it cannot overflow. With a 30-byte file, at 28
        // leaves 2 bytes, which is less than 4, so the read fails.
        if (at > bytes.size() || bytes.size() - at < 4)
            return false;
        std::memcpy(&out, bytes.data() + at, 4);
        if (swap)
            out = __builtin_bswap32(out);
        return true;
    };
    uint32_t magic = 0;
    word(0, false, magic);
    bool swap;
    // The second value is the first with its bytes reversed, so a catalog written in the other
    // byte order is read with swap set.
    if (magic == 0x950412deu)
        swap = false;
    else if (magic == 0xde120495u)
        swap = true;
    else
        return 0;
    uint32_t revision = 0, count = 0, originals = 0, translations = 0;
    // Only major revisions 0 and 1 (the upper 16 bits) are accepted: 0x00010001 passes, 0x00020000
    // does not.
    if (!word(4, swap, revision) || (revision >> 16) > 1 || !word(8, swap, count) ||
        !word(12, swap, originals) || !word(16, swap, translations))
        return 0;
    // A string of the table: length and offset, inside the file, with the
    // NUL that the format puts after it.
    auto text = [&](uint32_t table, uint32_t i, std::string& out) {
        uint32_t length = 0, offset = 0;
        // Entry i of a table is 8 bytes at table + i*8: its length, then its offset. The sums are
        // done in size_t, so a large index cannot wrap them.
        if (!word(size_t(table) + size_t(i) * 8, swap, length) || !word(size_t(table) + size_t(i) * 8 + 4, swap, offset))
            return false;
        // Requiring more than `length` bytes after `offset` keeps bytes[offset + length] inside
        // the file. For example, a size of 100, offset 90 and length 9 checks bytes[99].
        if (offset > bytes.size() || bytes.size() - offset <= length || bytes[offset + length] != '\0')
            return false;
        out.assign(bytes.data() + offset, length);
        return true;
    };
    std::unordered_map<std::string, std::string> entries;
    for (uint32_t i = 0; i < count; ++i) {
        std::string original, translation;
        // A single malformed entry rejects the whole catalog.
        if (!text(originals, i, original) || !text(translations, i, translation))
            return 0;
        // The header (empty original) and plural or context entries are not
        // used by the program.
        if (original.empty() || translation.empty() || original.find('\0') != std::string::npos ||
            original.find('\4') != std::string::npos)
            continue;
        // With duplicate originals, the first one kept wins.
        entries.emplace(std::move(original), std::move(translation));
    }
    entries_ = std::move(entries);
    return 1;
}

const char* TextCatalog::Find(const char* text) const
{
    // `text` must not be null, since it is turned into a std::string for the lookup.
    auto found = entries_.find(text);
    return found == entries_.end() ? nullptr : found->second.c_str();
}

std::string EnglishCatalogPath()
{
    const std::string tail = "/en/LC_MESSAGES/orvkest.mo";
    std::vector<std::string> folders;
    if (const char* dir = std::getenv("ORVKEST_LOCALEDIR"); !Empty(dir))
        folders.emplace_back(dir);
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string exe(self, static_cast<size_t>(n));
        // The two rfind calls strip the file name and then its folder: /opt/x/bin/orvkest becomes
        // /opt/x, and then /opt/x/share/locale.
        std::string dir = exe.substr(0, exe.rfind('/'));
        folders.push_back(dir.substr(0, dir.rfind('/')) + "/share/locale");
    }
    folders.emplace_back(ORVKEST_LOCALEDIR);
    for (const auto& folder : folders) {
        struct stat st {};
        // The first folder holding a regular file wins; the later folders are not looked at.
        if (::stat((folder + tail).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return folder + tail;
    }
    return {};
}

namespace {

const TextCatalog* UserCatalog()
{
    // This is set once, on the first call. Outside English, or without a catalog file, it stays
    // empty, so Find returns null and Tr returns the text as it is.
    static const TextCatalog* catalog = [] {
        static TextCatalog english;
        if (UserLanguage() == TextLanguage::English) {
            std::string path = EnglishCatalogPath();
            if (!path.empty())
                english.Load(path);
        }
        return &english;
    }();
    return catalog;
}

} // namespace

const char* Tr(const char* text)
{
    // The pointer returned points into a catalog that lives until the program exits.
    const char* translated = UserCatalog()->Find(text);
    return translated ? translated : text;
}

std::string Tr(const std::string& text) { return Tr(text.c_str()); }

} // namespace os
