#pragma once
// The window's colours and the fixed lists every widget shares. Colours are
// six-digit hexadecimal text with a leading '#', ready for style sheets and
// QColor alike.

#include <array>
#include <string_view>

namespace quorvel::window {

inline constexpr std::string_view APP_NAME = "Quorvel Inference";
// The engine's address when the window is started without --url.
inline constexpr std::string_view DEFAULT_BASE = "http://localhost:11434";
// Where problem reports go.
inline constexpr std::string_view SUPPORT_EMAIL = "support@quorvel.app";

inline constexpr std::string_view BG0 = "#0a0a0b";        // darkest background (window)
inline constexpr std::string_view BG1 = "#111113";        // background step 1
inline constexpr std::string_view BG2 = "#17171a";        // background step 2
inline constexpr std::string_view BG3 = "#1e1e22";        // lightest background step
inline constexpr std::string_view BORDER = "#2a2a30";     // normal border
inline constexpr std::string_view BORDER_HI = "#3a3a42";  // highlighted border
inline constexpr std::string_view TEXT0 = "#e8e8ec";      // primary text
inline constexpr std::string_view TEXT1 = "#9090a0";      // secondary text
inline constexpr std::string_view TEXT2 = "#55555f";      // faint text
inline constexpr std::string_view GREEN = "#3ddc84";      // good / online
inline constexpr std::string_view RED = "#ff5f5f";        // error / offline
inline constexpr std::string_view AMBER = "#ffb845";      // warning
inline constexpr std::string_view ACCENT_DEFAULT = "#ffffff";

struct AccentPreset {
  std::string_view name;  // never shown; for readers of the code
  std::string_view colour;
};

// The accent swatches, in the order the Settings dialog draws them.
inline constexpr std::array<AccentPreset, 9> ACCENT_PRESETS{{
    {"White", "#ffffff"},
    {"Silver", "#c8ccd3"},
    {"Blue", "#4f8fff"},
    {"Teal", "#2dd4bf"},
    {"Green", "#3ddc84"},
    {"Amber", "#ffb845"},
    {"Red", "#ff5f5f"},
    {"Pink", "#ff5fa0"},
    {"Purple", "#a06bff"},
}};

// Known model families, in the order the models list shows them.
inline constexpr std::array<std::string_view, 8> CAT_ORDER{"Llama",   "Llama2", "Qwen",   "Gemma",
                                                           "Mistral", "Phi",    "Danube", "DeepSeek"};
// The family of every model that fits no other.
inline constexpr std::string_view CAT_MISC = "Miscellaneous";
// Name fragments that put a model among the miscellaneous whatever else
// its name holds.
inline constexpr std::array<std::string_view, 1> _ODDBALLS{"luv"};

}  // namespace quorvel::window
