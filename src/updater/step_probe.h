#pragma once
// Named points in the work of an update or a rollback where a test seam may act (the test tools kill
// the process there to show what the next launcher finds). A file written under its temporary name and
// about to replace its target reaches the point of the step its thread is in. The installed program
// links no seam, so the weak reference below stays null there and nothing happens.

namespace quilm::updater {

// Names the calling thread's step ("snapshot", "extract", "place", "restore", "rollback") while it lives.
class ProbeStep {
 public:
  explicit ProbeStep(const char* name);
  ~ProbeStep();
  ProbeStep(const ProbeStep&) = delete;
  ProbeStep& operator=(const ProbeStep&) = delete;

 private:
  const char* previous_;
};

// A temporary file is complete and about to be renamed over its target.
void probe_part_written();

}  // namespace quilm::updater

// Defined only by the test-seam library (tools/seams/).
extern "C" [[gnu::weak]] void quilm_update_step_for_test_seams(const char* step);
