// The transcript: the lines the run writes to standard output, straight away
// or, for repositories mirrored side by side, held per repository and
// written as one block each, in list order.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace mirror {

// Writes text to standard output at once (or into the HeldLines of the
// calling thread); the outcome is not looked at.
void printText(std::string_view text);
// Prints text followed by one line feed, nothing else added.
void printLine(std::string_view text);

// While one lives, what the calling thread prints is kept in it instead of
// written. One per thread at a time; other threads print as before.
class HeldLines {
 public:
  HeldLines();
  HeldLines(const HeldLines&) = delete;
  HeldLines& operator=(const HeldLines&) = delete;
  ~HeldLines();

  // What was printed so far, handed over; printing goes on into an empty block.
  [[nodiscard]] std::string take();

 private:
  std::string text_;
};

// Blocks numbered 0, 1, 2, ...: a finished block is written to standard
// output once every block before it has been written, so the output is in
// number order whatever order they finish in. Holds only the blocks that
// wait for an earlier one. Not synchronized: the caller serializes calls.
class OrderedBlocks {
 public:
  // Block index is complete; index is not finished before.
  void finish(std::size_t index, std::string block);
  // How many blocks are out: 0 .. written() - 1.
  [[nodiscard]] std::size_t written() const { return next_; }
  // Writes the finished blocks that wait for an earlier one, in number
  // order, for when the earlier ones will never finish (the process stops).
  void writeWaiting();

 private:
  std::size_t next_ = 0;
  std::map<std::size_t, std::string> waiting_;
};

}  // namespace mirror
