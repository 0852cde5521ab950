/*
 * lists.cpp - ordered pointer lists (ItemList) of the base library.
 *
 * Serves the module, the host and the other libraries: setup_list,
 * add_list_item_a, insert_list_item_a, del_list_item, del_list and the
 * allocation records behind list_allocation_count.
 *
 * Each node lives inside a hidden box that also names the list it belongs to,
 * so that a node handed to the wrong list, or deleted twice, is refused (0)
 * instead of corrupting a list. The data a node carries is never copied or
 * freed here. Return contract: 1 or a node for success, 0 for failure.
 * Talks to no other file.
 */
#include "platform/baselib.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace {

constexpr uint32_t NODE_LIVE = 0x4c4e4f44u; /* "LNOD" */

struct NodeBox {
    ListNode node; /* first: a ListNode* is the box's address */
    ItemList *owner;
    uint32_t magic;
};

std::mutex g_alloc_mutex;
std::unordered_map<int32_t, int32_t> g_alloc_counts;
int32_t g_alloc_total = 0;

// note_allocation - count a node made (+1) or freed (-1) under its allocation number.
void note_allocation(int32_t alloc_no, int32_t change)
{
    std::lock_guard<std::mutex> guard(g_alloc_mutex);
    int32_t &n = g_alloc_counts[alloc_no];
    n += change;
    if (n == 0)
        g_alloc_counts.erase(alloc_no);
    g_alloc_total += change;
}

// box_of - the box of a node that belongs to list, or 0.
NodeBox *box_of(ItemList *list, ListNode *node)
{
    if (!list || !node)
        return nullptr;
    NodeBox *box = reinterpret_cast<NodeBox *>(node);
    if (box->magic != NODE_LIVE || box->owner != list)
        return nullptr;
    return box;
}

// new_node - a fresh node for list carrying data, or 0 without memory.
ListNode *new_node(ItemList *list, void *data, int32_t alloc_no)
{
    NodeBox *box = static_cast<NodeBox *>(std::calloc(1, sizeof(NodeBox)));
    if (!box)
        return nullptr;
    box->node.data = data;
    box->node.alloc_no = alloc_no;
    box->owner = list;
    box->magic = NODE_LIVE;
    note_allocation(alloc_no, 1);
    return &box->node;
}

// free_node - forget and free a node that has been unlinked.
void free_node(NodeBox *box)
{
    int32_t alloc_no = box->node.alloc_no;
    box->magic = 0;
    box->owner = nullptr;
    std::free(box);
    note_allocation(alloc_no, -1);
}

} // namespace

extern "C" {

// setup_list - empty the record and mark it set up for items of item_size bytes.
int TV_CDECL setup_list(ItemList *list, int32_t item_size, int32_t flags, int32_t reserved)
{
    if (!list || item_size < 1)
        return 0;
    list->first = nullptr;
    list->last = nullptr;
    list->count = 0;
    list->item_size = item_size;
    return 1;
}

// add_list_item_a - append a node carrying data.
ListNode *TV_CDECL add_list_item_a(ItemList *list, void *data, int32_t alloc_no)
{
    return insert_list_item_a(list, nullptr, data, alloc_no);
}

// insert_list_item_a - insert a node before `before`, or append when before is 0.
ListNode *TV_CDECL insert_list_item_a(ItemList *list, ListNode *before, void *data,
                                      int32_t alloc_no)
{
    if (!list || list->item_size == 0)
        return nullptr;
    if (before && !box_of(list, before))
        return nullptr;
    ListNode *node = new_node(list, data, alloc_no);
    if (!node)
        return nullptr;
    if (!before) {
        node->prev = list->last;
        if (list->last)
            list->last->next = node;
        else
            list->first = node;
        list->last = node;
    } else {
        node->next = before;
        node->prev = before->prev;
        if (before->prev)
            before->prev->next = node;
        else
            list->first = node;
        before->prev = node;
    }
    list->count++;
    return node;
}

// del_list_item - unlink and free node (not its data); the node that followed it.
ListNode *TV_CDECL del_list_item(ItemList *list, ListNode *node)
{
    NodeBox *box = box_of(list, node);
    if (!box)
        return nullptr;
    ListNode *following = node->next;
    if (node->prev)
        node->prev->next = node->next;
    else
        list->first = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        list->last = node->prev;
    list->count--;
    free_node(box);
    return following;
}

// del_list - free every node (not the data); the list stays set up and empty.
int TV_CDECL del_list(ItemList *list)
{
    if (!list)
        return 0;
    ListNode *node = list->first;
    while (node) {
        ListNode *following = node->next;
        NodeBox *box = box_of(list, node);
        if (box)
            free_node(box);
        node = following;
    }
    list->first = nullptr;
    list->last = nullptr;
    list->count = 0;
    return 1;
}

// list_allocation_count - live nodes made with alloc_no (0: all live nodes).
int32_t TV_CDECL list_allocation_count(int32_t alloc_no)
{
    std::lock_guard<std::mutex> guard(g_alloc_mutex);
    if (alloc_no == 0)
        return g_alloc_total;
    auto it = g_alloc_counts.find(alloc_no);
    return it == g_alloc_counts.end() ? 0 : it->second;
}

} // extern "C"
