// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/BenchTable.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace bench {

// Takes the three strings by value and moves them into the members, so a caller passing a
// temporary pays no copy.
Table::Table(std::string title, std::string engineHeader, std::string baselineHeader)
    : title_(std::move(title)), engineHeader_(std::move(engineHeader)), baselineHeader_(std::move(baselineHeader))
{
}

void Table::Add(const std::string& name, double engine, double baseline, int decimals)
{
    rows_.push_back({name, engine, baseline, decimals});
}

void Table::Note(const std::string& text) { notes_.push_back(text); }

void Table::Print() const
{
    // Starts at 6, the length of the "figure" header, and grows to the longest row name so the
    // columns line up: with row names of 3 and 27 characters the first column is 27 wide.
    size_t width = 6;
    for (const auto& r : rows_)
        width = std::max(width, r.name.size());
    std::printf("\n== %s\n", title_.c_str());
    std::printf("%-*s  %12s  %12s  %7s\n", static_cast<int>(width), "figure", engineHeader_.c_str(), baselineHeader_.c_str(),
                "ratio");
    for (const auto& r : rows_) {
        char ratio[32];
        // A zero baseline prints "-" instead of a ratio, so nothing is divided by zero.
        if (r.baseline != 0.0)
            std::snprintf(ratio, sizeof ratio, "%.2f", r.engine / r.baseline);
        else
            std::snprintf(ratio, sizeof ratio, "-");
        // Each row prints with its own decimals through %.*f, right-aligned in 12 columns under
        // the headers.
        std::printf("%-*s  %12.*f  %12.*f  %7s\n", static_cast<int>(width), r.name.c_str(), r.decimals, r.engine, r.decimals,
                    r.baseline, ratio);
    }
    for (const auto& n : notes_)
        std::printf("  %s\n", n.c_str());
    // Flushes so the table is written out before anything the program prints later.
    std::fflush(stdout);
}

} // namespace bench
