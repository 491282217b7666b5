#pragma once
// Pure helpers the window's widgets share: colours from accent text, facts
// read from a model's file name, and the text of a reply (its rich-text
// form, its reasoning split from its answer, its plain copy). None of them
// fails: odd input gives an empty or neutral result.

#include <QString>

#include <array>
#include <optional>
#include <tuple>

namespace quorvel::window {

// ---- colours ---------------------------------------------------------------

// The three 0-255 channels of a colour written as hexadecimal text. Leading
// '#'s are ignored and a three-digit form doubles each digit ("abc" reads
// as "aabbcc"); empty or non-hexadecimal text reads as white.
std::array<int, 3> hex_to_rgb(const QString& hex);

// The colour of text drawn on an accent fill: "#0a0a0b" on a light accent
// (plain-channel luminance above 0.5), "#ffffff" on a dark one.
QString accent_fg_for(const QString& hex);

// ---- model names -----------------------------------------------------------

// The part of a model name after its last '/', or the whole name.
QString basename(const QString& p);

// The quantisation tag of a model file name, upper-cased ("Q4_K_M",
// "IQ4_XS", "Q8_0", "BF16", …), or nothing. Only a tag standing as a whole
// word counts (bounded by anything but a letter, digit or '_'); when the
// name holds several, the last one wins.
std::optional<QString> quant_of(const QString& name);

// A warning for a very low quantisation (Q2, Q3, IQ1-IQ3) of a model whose
// size is known and below 12 GB; nothing otherwise.
std::optional<QString> quant_caution(const QString& quant, double size_gb);

// The family heading a model is listed under: the sub-folder for a model in
// one, else a known family found in the name, else "Miscellaneous".
QString category_of(const QString& name);

// Orders family headings: the known families in CAT_ORDER's order, then
// sub-folder families alphabetically, then "Miscellaneous".
using CatSortKey = std::tuple<int, int, QString>;
CatSortKey cat_sort_key(const QString& cat);

// ---- reply text ------------------------------------------------------------

// Plain reply text as the rich text of a bubble: markup characters escaped,
// markdown links and bare http(s) addresses made anchors, line breaks made
// <br>, and a zero-width space after every 30 unbroken visible characters so
// long words wrap. Link targets are never broken. Nothing else of markdown
// is read.
QString render_inline(const QString& text);

// A reply split into its reasoning and its answer.
struct ThinkSplit {
  std::optional<QString> reasoning;  // the think block's text, trimmed; nothing when there is none
  QString answer;                    // what follows the block (the whole text when there is no block)
  bool open = false;                 // the block is not closed yet: the model is still reasoning
};

// Splits a reply that begins (after blanks) with a think block, whatever the
// tags' letter case. A think tag anywhere else is ordinary text.
ThinkSplit split_think(const QString& raw);

// What a copy of the reply holds: the answer, preceded by the reasoning and
// a blank line when the reasoning is not empty.
QString plain_text(const QString& raw);

}  // namespace quorvel::window
