// messageBoxYesNo on SDL's own message box (X11 needs no SDL_Init for it).
#include <SDL.h>

#include "msgbox.h"

namespace nv {

namespace {

constexpr unsigned kDefButtonMask = 0xF00;
constexpr int kYes = 1;
constexpr int kNo = 0;

Uint32 iconFlags(unsigned icon) {
  switch (icon & 0xF0) {
    case 0x10:
      return SDL_MESSAGEBOX_ERROR;
    case 0x30:
      return SDL_MESSAGEBOX_WARNING;
    default:  // question and information: SDL has no question icon
      return SDL_MESSAGEBOX_INFORMATION;
  }
}

}  // namespace

bool messageBoxYesNo(const std::string& text, unsigned icon, unsigned defaultButtonFlags) {
  const bool noIsDefault = (defaultButtonFlags & kDefButtonMask) == kDefButton2;
  // Return picks the default button; Escape always answers "Hayır".
  const SDL_MessageBoxButtonData buttons[2] = {
      {noIsDefault ? 0u : static_cast<Uint32>(SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT), kYes,
       "Evet"},
      {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT |
           (noIsDefault ? static_cast<Uint32>(SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT) : 0u),
       kNo, "Hayır"},
  };
  // A text with a zero character cannot be passed on; the box then shows none.
  const char* message = text.find('\0') == std::string::npos ? text.c_str() : "";
  SDL_MessageBoxData data{};
  data.flags = iconFlags(icon) | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
  data.window = nullptr;
  data.title = "Norvanta Remote";
  data.message = message;
  data.numbuttons = 2;
  data.buttons = buttons;
  int answer = -1;
  if (SDL_ShowMessageBox(&data, &answer) != 0) return false;
  return answer == kYes;
}

}  // namespace nv
