// SPDX-License-Identifier: GPL-3.0-or-later
#include "os/Gbk.h"

#include <iconv.h>

#include <cerrno>
#include <vector>

namespace os {
namespace {

int Convert(const char* to, const char* from, std::string_view in, std::string& out)
{
    out.clear();
    iconv_t cd = ::iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return 0;
    std::vector<char> buf(in.size() * 2 + 16);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = buf.data();
    size_t dstLeft = buf.size();
    // iconv_t is a plain handle; close it on every path below.
    size_t rc = ::iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    if (rc != static_cast<size_t>(-1))
        rc = ::iconv(cd, nullptr, nullptr, &dst, &dstLeft);
    ::iconv_close(cd);
    // iconv counts characters it had to replace in rc; any such is a refusal.
    if (rc != 0 || srcLeft != 0)
        return 0;
    out.assign(buf.data(), buf.size() - dstLeft);
    return 1;
}

} // namespace

int Utf8ToGbk(std::string_view utf8, std::string& out) { return Convert("GBK", "UTF-8", utf8, out); }

int GbkToUtf8(std::string_view gbk, std::string& out) { return Convert("UTF-8", "GBK", gbk, out); }

} // namespace os
