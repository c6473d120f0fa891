/*
 * Each thread keeps its own step name, and nested `ProbeStep` objects restore the outer one.
 */
#include "updater/step_probe.h"

namespace quilm::updater {
namespace {

// Only the pointer is kept, so the name must outlive its step.
thread_local const char* current_step = nullptr;

}  // namespace

ProbeStep::ProbeStep(const char* name) : previous_(current_step) { current_step = name; }

ProbeStep::~ProbeStep() { current_step = previous_; }

void probe_part_written() {
  if (quilm_update_step_for_test_seams != nullptr && current_step != nullptr) quilm_update_step_for_test_seams(current_step);
}

}  // namespace quilm::updater
