// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A dialogue whose user answers from a script and whose screen is a list.

#include "commands/KestCommands.h"

#include <deque>
#include <string>
#include <vector>

// Each ask pops the front of its own queue, so answers are used in scripted order. An empty queue
// yields an empty password or false. Every call is recorded so the test can check what the
// dialogue saw.
class ScriptedDialogue : public IKestDialogue {
public:
    std::deque<std::string> passwords; // answers to the password prompt
    std::deque<bool> answers;          // answers to yes/no questions
    std::deque<bool> quitAnswers;      // answers to the busy close's offer
    std::vector<std::string> messages;
    std::vector<std::string> explanations;
    int quitOffers = 0;
    // One entry per call, in call order.
    std::vector<KestField> focus;
    std::vector<KestField> cleared;
    // Each SetOpenEnabled call appends here, so the last entry is the current state.
    std::vector<bool> openEnabled;
    int prompts = 0;
    int configShown = 0;
    int longWork = 0;
    // Holds only the most recent capacity reported, in GB.
    unsigned capacity = 0;

    std::string AskPassword() override
    {
        ++prompts;
        // prompts counts every ask, including those made after the script ran out.
        if (passwords.empty())
            return {};
        std::string p = passwords.front();
        passwords.pop_front();
        return p;
    }
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    // The second argument is ignored; the question text goes into messages alongside plain
    // messages.
    bool AskYesNo(const std::string& text, const std::string&) override
    {
        messages.push_back(text);
        if (answers.empty())
            return false;
        bool a = answers.front();
        answers.pop_front();
        return a;
    }
    bool OfferAskToQuit(const std::string& busyText) override
    {
        ++quitOffers;
        // The busy text is kept in messages as well as counted in quitOffers.
        messages.push_back(busyText);
        if (quitAnswers.empty())
            return false;
        bool a = quitAnswers.front();
        quitAnswers.pop_front();
        return a;
    }
    void ExplainFailure(const std::string& text) override { explanations.push_back(text); }
    void MoveFocus(KestField field) override { focus.push_back(field); }
    void ClearField(KestField field) override { cleared.push_back(field); }
    void SetOpenEnabled(bool enabled) override { openEnabled.push_back(enabled); }
    void BeginLongWork() override { ++longWork; }
    void ShowConfig() override { ++configShown; }
    void CapacityRefreshed(unsigned gb) override { capacity = gb; }
};
