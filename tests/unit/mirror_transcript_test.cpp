/*
 * Pins down, by capturing stdout, how lines printed by one thread are held back and how numbered
 * blocks reach stdout in order.
 */
#include "mirror/transcript.h"

#include <gtest/gtest.h>

#include <thread>

namespace mirror {
namespace {

TEST(HeldLines, KeepsTheLinesOfItsOwnThreadOnly) {
  testing::internal::CaptureStdout();
  std::string kept;
  {
    HeldLines held;
    printLine("held one");
    // Joined before the next print, so the other line is already on stdout while this thread still
    // holds its own.
    std::thread([] { printLine("other thread"); }).join();
    printText("held two\n");
    // take() empties the buffer, but holding goes on until the scope ends.
    kept = held.take();
    printLine("after take");
    EXPECT_EQ(held.take(), "after take\n");
  }
  printLine("straight");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "other thread\nstraight\n");
  EXPECT_EQ(kept, "held one\nheld two\n");
}

TEST(OrderedBlocks, WritesEachBlockOnceAllBeforeItAreOut) {
  testing::internal::CaptureStdout();
  OrderedBlocks blocks;
  blocks.finish(2, "c\n");
  blocks.finish(1, "");  // a block without lines still counts
  EXPECT_EQ(blocks.written(), 0u);
  blocks.finish(0, "a\n");
  // Block 0 releases the waiting 1 and 2 too, so the count jumps from 0 to 3.
  EXPECT_EQ(blocks.written(), 3u);
  blocks.finish(4, "e\n");
  EXPECT_EQ(blocks.written(), 3u);
  blocks.finish(3, "d\n");
  EXPECT_EQ(blocks.written(), 5u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "a\nc\nd\ne\n");
}

}  // namespace
}  // namespace mirror
