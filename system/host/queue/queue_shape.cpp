/*
 * queue_shape.cpp - the pending recipients per domain by age (queue_shape.h).
 * A recipient's age is its message's time in the queue; a domain is the part
 * after the last '@', in lower case, as the destinations' limits name it ("-"
 * when there is none).
 *
 * Serves the queue command and the console (from the store's tally). Pure
 * counting; now and the destinations' concurrency are given.
 */
#include "system/host/queue/queue_shape.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace tolvane::host {

namespace {

/* bucket_of - the index of the bucket of an age in seconds. */
size_t bucket_of(int64_t age_seconds)
{
    size_t b = 0;
    for (size_t i = 0; i < SHAPE_BUCKET_MINUTES.size(); i++)
        if (age_seconds >= (int64_t)SHAPE_BUCKET_MINUTES[i] * 60)
            b = i;
    return b;
}

/* shape_domain - the row of an address: its domain as the hand-out of jobs
 * names it, "-" when there is none. */
std::string shape_domain(const std::string &address)
{
    std::string domain = domain_of(address);
    return domain.empty() ? "-" : domain;
}

/* shape_rows - the total row, then the domains by their totals. */
std::vector<ShapeRow> shape_rows(const std::map<std::string, ShapeRow> &by_domain,
                                 const ShapeRow &total)
{
    std::vector<ShapeRow> rows;
    for (const auto &entry : by_domain)
        rows.push_back(entry.second);
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ShapeRow &a, const ShapeRow &b) { return a.total > b.total; });
    rows.insert(rows.begin(), total);
    return rows;
}

} // namespace

std::vector<ShapeRow> queue_shape(const std::vector<StoreJob> &jobs, int64_t now)
{
    std::map<std::string, ShapeRow> by_domain;
    ShapeRow total;
    total.domain = "TOTAL";
    for (const StoreJob &j : jobs) {
        size_t b = bucket_of(now - j.created);
        for (const StoreRecipient &r : j.recipients) {
            if (r.state != RCPT_PENDING)
                continue;
            ShapeRow &row = by_domain[shape_domain(r.address)];
            row.domain = shape_domain(r.address);
            row.total++;
            row.buckets[b]++;
            total.total++;
            total.buckets[b]++;
        }
    }
    return shape_rows(by_domain, total);
}

std::vector<int64_t> shape_ages()
{
    std::vector<int64_t> ages;
    for (int m : SHAPE_BUCKET_MINUTES)
        ages.push_back((int64_t)m * 60);
    return ages;
}

std::vector<ShapeRow> queue_shape(const QueueTally &tally)
{
    std::map<std::string, ShapeRow> by_domain;
    ShapeRow total;
    total.domain = "TOTAL";
    for (const DomainTally &d : tally.domains) {
        std::string name = d.domain.empty() ? "-" : d.domain;
        for (size_t b = 0; b < SHAPE_BUCKET_MINUTES.size() && b < d.pending_by_age.size(); b++) {
            int64_t n = d.pending_by_age[b];
            if (n == 0)
                continue;
            ShapeRow &row = by_domain[name];
            row.domain = name;
            row.total += n;
            row.buckets[b] += n;
            total.total += n;
            total.buckets[b] += n;
        }
    }
    return shape_rows(by_domain, total);
}

void shape_add_destinations(std::vector<ShapeRow> *rows,
                            const std::vector<DestinationRow> &destinations)
{
    if (rows->empty())
        return;
    ShapeRow &total = rows->front();
    total.has_destination = true;
    total.destination = DestinationRow{};
    for (const DestinationRow &d : destinations) {
        auto row = std::find_if(rows->begin() + 1, rows->end(),
                                [&](const ShapeRow &r) { return r.domain == d.domain; });
        if (row == rows->end()) {
            if (d.running == 0)
                continue;
            rows->push_back(ShapeRow{});
            row = rows->end() - 1;
            row->domain = d.domain;
        }
        row->has_destination = true;
        row->destination = d;
        rows->front().destination.running += d.running;
    }
}

std::vector<std::string> shape_domains(const std::vector<ShapeRow> &rows)
{
    std::vector<std::string> out;
    for (size_t i = 1; i < rows.size(); i++)
        out.push_back(rows[i].domain);
    return out;
}

std::string queue_shape_text(const std::vector<ShapeRow> &rows)
{
    bool destinations =
        std::any_of(rows.begin(), rows.end(), [](const ShapeRow &r) { return r.has_destination; });
    size_t width = 6;
    for (const ShapeRow &r : rows)
        width = std::max(width, std::min<size_t>(r.domain.size(), 60));
    char cell[128];
    snprintf(cell, sizeof cell, "%-*s %6s", (int)width, "domain", "total");
    std::string out = cell;
    for (int m : SHAPE_BUCKET_MINUTES) {
        snprintf(cell, sizeof cell, " %5d%c", m, m == SHAPE_BUCKET_MINUTES.back() ? '+' : 'm');
        out += cell;
    }
    if (destinations)
        out += " running limit";
    out += "\n";
    for (const ShapeRow &r : rows) {
        snprintf(cell, sizeof cell, "%-*.*s %6lld", (int)width, 60, r.domain.c_str(),
                 (long long)r.total);
        out += cell;
        for (int64_t n : r.buckets) {
            snprintf(cell, sizeof cell, " %6lld", (long long)n);
            out += cell;
        }
        const DestinationRow &d = r.destination;
        if (r.has_destination && &r == &rows.front())
            snprintf(cell, sizeof cell, " %7d %5s", d.running, "-");
        else if (r.has_destination && d.limit < d.configured)
            snprintf(cell, sizeof cell, " %7d %5d throttled (of %d)", d.running, d.limit,
                     d.configured);
        else if (r.has_destination)
            snprintf(cell, sizeof cell, " %7d %5d", d.running, d.limit);
        else
            cell[0] = 0;
        out += cell;
        out += "\n";
    }
    return out;
}

} // namespace tolvane::host
