// A terminal progress bar on standard error:
//   [HH:MM:SS] [=====>    ] pos/len (eta)
// It draws only when standard error is a terminal (a redirected log gets no
// carriage-return noise) and at most a few times per second, so setting the
// position on every step costs a clock read.
#pragma once

#include <chrono>
#include <cstdint>

namespace morvik::bpe_train {

class ProgressBar {
 public:
  explicit ProgressBar(uint64_t length);
  void set_position(uint64_t pos);
  // Draws the final state and ends the line.
  void finish();

 private:
  void draw();

  uint64_t len_, pos_ = 0;
  bool enabled_;
  bool finished_ = false;
  std::chrono::steady_clock::time_point start_, last_draw_;
};

}  // namespace morvik::bpe_train
