// fuzz_acl_load - feeds arbitrary bytes to the access-list reader as the file
// TOLVANEE.ACL, then checks what every list must keep to: entries with a
// non-empty pattern and no comment that is empty, texts within their 511
// characters, lookups that end, and a list whose written lines all fit in one
// read piece loading back exactly as it was.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "delivery/access_list.h"

namespace {

// memory_file - an anonymous file holding the bytes, and its path.
int memory_file(const uint8_t *data, size_t size, char *path, size_t path_size)
{
    int fd = memfd_create("acl", 0);
    if (fd < 0)
        return -1;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    snprintf(path, path_size, "/proc/self/fd/%d", fd);
    return fd;
}

// same_text - both absent, or equal.
bool same_text(const char *a, const char *b)
{
    if (!a || !b)
        return a == b;
    return strcmp(a, b) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char in_path[64], out_path[64];
    int in_fd = memory_file(data, size, in_path, sizeof in_path);
    if (in_fd < 0)
        return 0;
    AccessList list{};
    int count = acl_load(in_path, &list);
    close(in_fd);
    if (count != list.count)
        abort();

    bool fits = true;
    for (const ListNode *n = list.first; n; n = n->next) {
        const AclEntry *e = static_cast<const AclEntry *>(n->data);
        size_t pattern = strlen(e->pattern);
        if (pattern == 0 || pattern > 511)
            abort();
        if (e->comment && (e->comment[0] == '\0' || strlen(e->comment) > 511))
            abort();
        acl_lookup(&list, e->pattern, nullptr);
        std::string line = std::string(e->pattern) + "," + std::to_string(e->flags) +
                           (e->comment ? std::string(",") + e->comment : "") + "\r\n";
        if (line.size() > 511)
            fits = false;
    }
    uint32_t flags = 0;
    acl_lookup(&list, std::string(reinterpret_cast<const char *>(data), size).c_str(), &flags);

    int out_fd = memory_file(nullptr, 0, out_path, sizeof out_path);
    if (out_fd >= 0) {
        if (acl_save(out_path, &list) != 1)
            abort();
        AccessList again{};
        int reloaded = acl_load(out_path, &again);
        close(out_fd);
        if (fits) {
            if (reloaded != count)
                abort();
            const ListNode *a = list.first, *b = again.first;
            for (; a && b; a = a->next, b = b->next) {
                const AclEntry *x = static_cast<const AclEntry *>(a->data);
                const AclEntry *y = static_cast<const AclEntry *>(b->data);
                if (x->flags != y->flags || !same_text(x->pattern, y->pattern) ||
                    !same_text(x->comment, y->comment))
                    abort();
            }
        }
        acl_clear(&again);
    }
    acl_clear(&list);
    return 0;
}
