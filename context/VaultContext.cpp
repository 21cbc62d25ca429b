// SPDX-License-Identifier: GPL-3.0-or-later
#include "context/VaultContext.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

VaultContext& GetVaultContext()
{
    // Zero-initialised static storage: empty folder, size 0, clear buffer,
    // not mounted.
    static VaultContext ctx;
    return ctx;
}

namespace {

void DefaultSink(std::string_view line)
{
    // Lines carry their own "\r\n"; syslog and a terminal want neither.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    ::syslog(LOG_USER | LOG_DEBUG, "%.*s", static_cast<int>(line.size()), line.data());
    const char* mode = ::getenv("ORVKEST_TRACE");
    if (mode && std::strcmp(mode, "stderr") == 0) {
        std::string out(line);
        out += '\n';
        // One write per line so that lines of several processes do not mix.
        ssize_t ignored = ::write(STDERR_FILENO, out.data(), out.size());
        (void)ignored;
    }
}

TraceSink& Sink()
{
    static TraceSink sink;
    return sink;
}

} // namespace

void SetTraceSink(TraceSink sink) { Sink() = std::move(sink); }

void KestTrace(char* buf, size_t cap, const char* fmt, ...)
{
    if (!buf || cap == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, cap, fmt, ap);
    va_end(ap);
    std::string_view line(buf, ::strnlen(buf, cap));
    if (Sink())
        Sink()(line);
    else
        DefaultSink(line);
}
