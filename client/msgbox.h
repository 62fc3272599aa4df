// The modal Yes/No question with the caption "Norvanta Remote".
#pragma once

#include <string>

namespace nv {

inline constexpr unsigned kIconQuestion = 0x20;
inline constexpr unsigned kIconInformation = 0x40;
inline constexpr unsigned kDefButton2 = 0x100;

// True exactly when the user answered "Evet".
bool messageBoxYesNo(const std::string& text, unsigned iconFlags, unsigned defaultButtonFlags);

}  // namespace nv
