// scripted_interaction.h - a UserInteraction for the console's logic tests:
// answers Yes/No questions from a queue (No once it is empty) and keeps
// every message and question it was shown.
#ifndef VQ_TESTS_SUPPORT_SCRIPTED_INTERACTION_H
#define VQ_TESTS_SUPPORT_SCRIPTED_INTERACTION_H

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "user_interaction.h"

namespace vq_test {

class ScriptedInteraction final : public velkorcon::UserInteraction {
 public:
  ScriptedInteraction() : before_(velkorcon::SetUserInteraction(this)) {}
  ~ScriptedInteraction() override { velkorcon::SetUserInteraction(before_); }
  ScriptedInteraction(const ScriptedInteraction&) = delete;
  ScriptedInteraction& operator=(const ScriptedInteraction&) = delete;

  void AnswerYes() { answers.push_back(true); }
  void AnswerNo() { answers.push_back(false); }

  void ShowMessage(const std::string& text, const std::string& title,
                   velkorcon::MessageKind) override {
    messages.push_back(title + ": " + text);
  }
  bool AskYesNo(const std::string& question, const std::string& title) override {
    questions.push_back(title + ": " + question);
    if (answers.empty()) return false;
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::optional<std::string> AskText(const std::string&, const std::string&, const std::string&,
                                     bool) override {
    return std::nullopt;
  }
  void BeginProgress(const std::string&, const std::string&, int) override {}
  bool UpdateProgress(int, const std::string&) override { return true; }
  void EndProgress() override {}

  std::deque<bool> answers;
  std::vector<std::string> messages;
  std::vector<std::string> questions;

 private:
  velkorcon::UserInteraction* before_;
};

}  // namespace vq_test

#endif
