#!/bin/sh
# no_test_seams.sh QUILM HEADLESS: fails when the installed program QUILM defines any symbol of a test
# seam. It looks, among the symbols `nm -C --defined-only` lists, for:
#   quilm::seams::                the extra trusted CA and the host routes (tools/seams/)
#   for_test_seams                their hooks into the HTTP layer and the update steps (only weak, unresolved
#                                 references are allowed)
#   test_hooks                    the HTTP layer's former process-wide hooks
#   quilm::testing::              test support (fakes, installers, loopback peers)
#   FakeCredentialStore           the in-memory credential store
#   for_testing, install_test_db, install_registry, install_credential_store, set_writer_counters,
#   set_update_endpoints, clear_detection_cache, clear_rcon_password_cache
#                                 installers and resets of process-wide state
#   run_headless, HeadlessServer  the quilm-headless program and its loopback bridge
# HEADLESS (quilm-headless, which does link the seams) must show some, so the search itself is known to work.
set -u
quilm=$1
headless=$2
seams='quilm::seams::|for_test_seams|test_hooks|quilm::testing::|FakeCredentialStore|for_testing|install_test_db|install_registry|install_credential_store|set_writer_counters|set_update_endpoints|clear_detection_cache|clear_rcon_password_cache|run_headless|HeadlessServer'

symbols=$(nm -C --defined-only "$quilm") || { echo "nm cannot read $quilm"; exit 1; }
count=$(printf '%s\n' "$symbols" | wc -l)
if [ "$count" -lt 1000 ]; then
  echo "$quilm lists only $count symbols: stripped, or not the program"
  exit 1
fi
found=$(printf '%s\n' "$symbols" | grep -E "$seams")
if [ -n "$found" ]; then
  echo "test seams in $quilm:"
  printf '%s\n' "$found" | head -40
  exit 1
fi
if ! nm -C --defined-only "$headless" | grep -qE 'quilm::seams::trust_ca_pem|run_headless'; then
  echo "the search finds no seam in $headless either: the names looked for are out of date"
  exit 1
fi
echo "no test seam among the $count symbols of $quilm"
