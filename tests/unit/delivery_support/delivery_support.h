// Helpers shared by the tests of the job buffers, the failed-server memory,
// the access list and transcript requests.
#ifndef TV_TESTS_DELIVERY_SUPPORT_H
#define TV_TESTS_DELIVERY_SUPPORT_H

#include <string>
#include <vector>

#include "delivery/job_slot.h"

// ensure_module_locks - the module's three locks, set up once (the module's
// attach does this when it is linked in).
void ensure_module_locks();
// make_job_node - a fresh JobSlot on the active-jobs list, as the poller makes it.
ListNode *make_job_node(JobHandle job = 1);
// list_texts - the text lines of a list of heap strings, in order.
std::vector<std::string> list_texts(const ItemList &list);
// history_lines - the console history, oldest first.
std::vector<std::string> history_lines();
// write_file / read_file - a whole file as bytes.
void write_file(const std::string &path, const std::string &bytes);
std::string read_file(const std::string &path);
// temp_dir - a fresh private directory for one test.
std::string temp_dir();

#endif
