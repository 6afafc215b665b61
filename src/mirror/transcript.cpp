/*
 * Prints go through one pointer per thread: while it is set, text is appended to that block,
 * otherwise it is written to stdout and flushed at once.
 */
#include "mirror/transcript.h"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

namespace mirror {
namespace {

thread_local std::string* held = nullptr;

void write(std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
  (void)std::fflush(stdout);
}

}  // namespace

void printText(std::string_view text) {
  if (held != nullptr) {
    held->append(text);
    return;
  }
  write(text);
}

void printLine(std::string_view text) { printText(fmt::format("{}\n", text)); }

HeldLines::HeldLines() { held = &text_; }

HeldLines::~HeldLines() { held = nullptr; }

std::string HeldLines::take() { return std::exchange(text_, {}); }

void OrderedBlocks::finish(std::size_t index, std::string block) {
  waiting_.emplace(index, std::move(block));
  // If block 1 finishes before 0 it waits; finishing 0 then writes both and leaves next_ at 2. An
  // empty block prints nothing but still advances next_, so later ones are not stuck.
  for (auto first = waiting_.begin(); first != waiting_.end() && first->first == next_; first = waiting_.begin()) {
    if (!first->second.empty()) write(first->second);
    waiting_.erase(first);
    ++next_;
  }
}

void OrderedBlocks::writeWaiting() {
  for (const auto& [index, block] : waiting_)
    if (!block.empty()) write(block);
  waiting_.clear();
}

}  // namespace mirror
