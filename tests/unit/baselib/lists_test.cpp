// Ordered pointer lists: order, deletion, allocation records, refusals.
#include "platform/baselib.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the doubly linked pointer lists through their set-up, insert and delete calls. The tests
// give nodes an allocation number, then compare the order of the items, the links and the count
// kept for that number, so a leaked node shows up as well as a misplaced one. The order helper
// reads a list forward and backward and demands the same text both ways; it also compares the node
// count with the text length, so the items it reads must be one-character strings.
std::string order(const ItemList &list)
{
    std::string s;
    for (ListNode *n = list.first; n; n = n->next)
        s += static_cast<const char *>(n->data);
    std::string back;
    for (ListNode *n = list.last; n; n = n->prev)
        back.insert(0, static_cast<const char *>(n->data));
    EXPECT_EQ(s, back) << "forward and backward links disagree";
    EXPECT_EQ(static_cast<size_t>(list.count), s.size());
    return s;
}

TEST(Lists, InsertAppendDeleteKeepOrderAndLinks)
{
    static char a[] = "a", b[] = "b", c[] = "c", d[] = "d";
    ItemList list;
    ASSERT_EQ(setup_list(&list, 4, 0, 0), 1);
    EXPECT_EQ(list.item_size, 4);
    // Number 0 asks for the total over all allocation numbers. It is taken as a baseline here, so
    // nodes held elsewhere do not disturb the later comparisons.
    int before = list_allocation_count(0);

    ListNode *nb = add_list_item_a(&list, b, 9101);
    ASSERT_NE(nb, nullptr);
    EXPECT_EQ(nb->alloc_no, 9101);
    ASSERT_NE(insert_list_item_a(&list, nb, a, 9102), nullptr); // at the head
    ListNode *nd = insert_list_item_a(&list, nullptr, d, 9101); // 0: append
    ASSERT_NE(insert_list_item_a(&list, nd, c, 9102), nullptr); // in the middle
    EXPECT_EQ(order(list), "abcd");
    // b and d were added under 9101, a and c under 9102, which makes two each and four in total.
    EXPECT_EQ(list_allocation_count(9101), 2);
    EXPECT_EQ(list_allocation_count(9102), 2);
    EXPECT_EQ(list_allocation_count(0), before + 4);

    EXPECT_EQ(del_list_item(&list, nb)->data, c); // gives the following
    EXPECT_EQ(order(list), "acd");
    // A null result here means success at the tail, yet a refused deletion gives null too, so the
    // return value alone does not tell the two apart.
    EXPECT_EQ(del_list_item(&list, nd), nullptr); // last: no following
    EXPECT_EQ(order(list), "ac");
    EXPECT_EQ(del_list_item(&list, list.first)->data, c);
    EXPECT_EQ(order(list), "c");
    EXPECT_EQ(list_allocation_count(9101), 0);

    // With c still in the list this makes two nodes, so del_list has to release more than the
    // head.
    add_list_item_a(&list, d, 9103);
    EXPECT_EQ(del_list(&list), 1);
    EXPECT_EQ(order(list), "");
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
    EXPECT_EQ(list.item_size, 4); // stays set up
    EXPECT_EQ(list_allocation_count(0), before);
    // del_list empties the list but keeps its item size, so it takes new items without another
    // setup_list.
    EXPECT_NE(add_list_item_a(&list, a, 9103), nullptr);
    del_list(&list);
}

TEST(Lists, RefusesForeignNodesAndListsNotSetUp)
{
    static char x[] = "x";
    ItemList one, two;
    setup_list(&one, 12, 0, 0);
    setup_list(&two, 12, 0, 0);
    ListNode *n = add_list_item_a(&one, x, 9201);
    add_list_item_a(&two, x, 9201);

    // The node belongs to the other list. Both calls must refuse it before changing any link or
    // count, as the checks below confirm.
    EXPECT_EQ(del_list_item(&two, n), nullptr);
    EXPECT_EQ(insert_list_item_a(&two, n, x, 9201), nullptr);
    EXPECT_EQ(one.count, 1);
    EXPECT_EQ(two.count, 1);
    EXPECT_EQ(list_allocation_count(9201), 2);

    ItemList blank = {};
    EXPECT_EQ(add_list_item_a(&blank, x, 9201), nullptr);
    // An item size of 0 is what marks a list as not set up, so setup_list refuses it.
    EXPECT_EQ(setup_list(&blank, 0, 0, 0), 0);
    EXPECT_EQ(add_list_item_a(nullptr, x, 9201), nullptr);
    EXPECT_EQ(del_list_item(&one, nullptr), nullptr);

    del_list(&one);
    del_list(&two);
    EXPECT_EQ(list_allocation_count(9201), 0);
}

} // namespace
