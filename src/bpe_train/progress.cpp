/*
 * Draws a one-line progress bar on standard error. The constructor records the start time and
 * whether standard error is a terminal. `set_position` stores the position and redraws at most
 * once per 100 ms. `finish` draws once more and ends the line. `draw` combines the elapsed time,
 * the filled width and an estimate of the seconds left.
 */
#include "bpe_train/progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace morvik::bpe_train {

namespace {

std::string hms(uint64_t secs) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(secs / 3600),
                static_cast<unsigned long long>(secs / 60 % 60), static_cast<unsigned long long>(secs % 60));
  return buf;
}

constexpr int kWidth = 40;
constexpr auto kRedraw = std::chrono::milliseconds(100);

}  // namespace

ProgressBar::ProgressBar(uint64_t length)
    : len_(length), enabled_(::isatty(2) == 1), start_(std::chrono::steady_clock::now()), last_draw_(start_) {}

void ProgressBar::set_position(uint64_t pos) {
  pos_ = pos;
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_draw_ < kRedraw) return;
  last_draw_ = now;
  draw();
}

void ProgressBar::finish() {
  // A second call to `finish` does nothing, so the line is ended only once.
  if (finished_) return;
  finished_ = true;
  if (!enabled_) return;
  draw();
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void ProgressBar::draw() {
  using namespace std::chrono;
  const double elapsed = duration<double>(steady_clock::now() - start_).count();
  const uint64_t shown = pos_ > len_ ? len_ : pos_;
  // With a zero length the bar is shown full; otherwise 25 of 100 fills 10 of the 40 cells.
  const int filled = len_ ? static_cast<int>(static_cast<double>(shown) / static_cast<double>(len_) * kWidth) : kWidth;
  std::string bar(kWidth, ' ');
  for (int i = 0; i < filled && i < kWidth; ++i) bar[i] = '=';
  if (filled < kWidth) bar[filled] = '>';
  uint64_t eta = 0;
  // The average time per step so far is multiplied by the steps left: 30 s for 25 of 100 gives 90
  // s. The estimate stays 0 before the first step and at the end.
  if (shown > 0 && shown < len_) eta = static_cast<uint64_t>(elapsed / static_cast<double>(shown) * static_cast<double>(len_ - shown));
  std::fprintf(stderr, "\r[%s] [%s] %llu/%llu (%llus)", hms(static_cast<uint64_t>(elapsed)).c_str(), bar.c_str(),
               static_cast<unsigned long long>(pos_), static_cast<unsigned long long>(len_),
               static_cast<unsigned long long>(eta));
  std::fflush(stderr);
}

}  // namespace morvik::bpe_train
