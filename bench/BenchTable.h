// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The figures table a benchmark prints.

#include <string>
#include <vector>

namespace bench {

// The figures: one line each with the engine's value, the baseline's and
// their ratio (engine / baseline).
class Table {
public:
    explicit Table(std::string title, std::string engineHeader = "engine", std::string baselineHeader = "baseline");
    void Add(const std::string& name, double engine, double baseline, int decimals = 1);
    void Note(const std::string& text);
    void Print() const;

private:
    struct Row {
        std::string name;
        double engine;
        double baseline;
        int decimals;
    };
    std::string title_, engineHeader_, baselineHeader_;
    std::vector<Row> rows_;
    std::vector<std::string> notes_;
};

} // namespace bench
