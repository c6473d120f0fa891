/*
 * Reports each invocation as not handled, leaving its resolver unanswered.
 */
#include "core/dispatcher.h"

namespace quilm::core {

bool invoke_handler(Invocation& invocation) {
  (void)invocation;
  return false;
}

}  // namespace quilm::core
