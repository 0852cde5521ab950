// Helpers shared by the tests of the job buffers, the failed-server memory,
// the access list and transcript requests.
#ifndef TV_TESTS_DELIVERY_SUPPORT_H
#define TV_TESTS_DELIVERY_SUPPORT_H

#include <string>
#include <vector>

#include "delivery/job_slot.h"
#include "tests/support/module_support.h"

// make_job_node - a fresh JobSlot on the active-jobs list, as the poller makes it.
ListNode *make_job_node(JobHandle job = 1);
// write_file / read_file - a whole file as bytes.
void write_file(const std::string &path, const std::string &bytes);
std::string read_file(const std::string &path);
// temp_dir - a fresh private directory for one test.
std::string temp_dir();

#endif
