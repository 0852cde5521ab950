/*
 * layout_check.cpp - compiled with -m32 by the test script: every record whose
 * layout crosses a library boundary has the offsets and sizes of the 32-bit
 * binary interface (the headers' own static_asserts fire here).
 */
#include "delivery/access_list.h"
#include "delivery/failed_servers.h"
#include "delivery/job_slot.h"
#include "platform/baselib.h"
#include "platform/host_interface.h"
#include "platform/module_entry.h"
#include "platform/pxui.h"
#include "platform/tcpip.h"
#include "platform/te_addr.h"

static_assert(sizeof(void *) == 4, "this check is meant for a 32-bit build");
static_assert(sizeof(HostInterface) == 934, "host table");
static_assert(sizeof(JobInfo) == 128, "job record");
static_assert(sizeof(JobSearch) == 132, "search block");
static_assert(sizeof(JobSlot) == 100, "job slot");
static_assert(sizeof(AclEntry) == 12, "access-list entry");
static_assert(sizeof(FailedServerEntry) == 28, "failed-server entry");
static_assert(sizeof(ManagementRegistration) == 454, "registration record");
static_assert(sizeof(DateTimeRecord) == 8, "date-time record");

int main()
{
    return 0;
}
