#include "core/password_protection.h"

namespace tovik {

namespace {
PasswordProtection* installedProtection = nullptr;
}  // namespace

void SetPasswordProtection(PasswordProtection* protection) {
  installedProtection = protection;
}

PasswordProtection* GetPasswordProtection() {
  return installedProtection;
}

std::string PasswordProblemText(const ProtectionProblem& problem, std::string_view retry) {
  std::string text = "パスワードを保護できなかったため、設定を保存しませんでした。\n";
  switch (problem.kind) {
    case ProtectionProblem::Kind::noPlace:
      text += "鍵を置く場所がありません (ホームディレクトリが分かりません)。";
      break;
    case ProtectionProblem::Kind::othersKey:
      text += "鍵 " + problem.keyPath + " は別のユーザーのものなので使いません。";
      break;
    case ProtectionProblem::Kind::damagedKeyReplaced:
      text += "鍵 " + problem.keyPath + " が壊れていたので " + problem.movedTo +
              " に移し、新しい鍵を作りました。";
      text += retry;
      break;
    case ProtectionProblem::Kind::none:
    case ProtectionProblem::Kind::unusableKey:
      text += "鍵 " + (problem.keyPath.empty() ? std::string("(不明)") : problem.keyPath) +
              " を読み書きできません。";
      break;
  }
  return text;
}

}  // namespace tovik
