/*
 * Rebuilds the parts and polygons of a route after events were inserted into one of its legs,
 * reusing what was already listed for the route without them. `plan_insert_reuse` must succeed
 * first: it splits the listed parts into those kept before the leg, the bend after it, the
 * connection that drops out and those kept behind, and finds the matching polygon slices on each
 * layer. `make_insert_parts` then walks just the inserted events and joins them to the kept parts.
 * Polygons are made at once, or, when the caller accepts a plan and the bounds can be had without
 * them, left to a later `make_insert_polygons`. All steps need the same listed parts and polygons
 * in unchanged order.
 */
#include "routing/matching/insert_parts.h"

#include <algorithm>
#include <optional>

#include "design/component.h"
#include "design/port.h"
#include "design/reference.h"
#include "routing/optical/optical_router.h"

namespace lumo {

namespace {

// The reference is required because the planning compares parts by its pointer and the walk puts
// it into the part list.
bool bend_or_s_bend(const PathEvent& event) {
    return event.reference && (event.kind == PathEventKind::bend90 || event.kind == PathEventKind::s_bend);
}

// The walk's pose at a section event: its centre facing into it, as `RouteBuilder` places it.
PortPose section_pose(const PathEvent& event, const Port& source, const GeometryContext& context) {
    return PortPose(event.reference->origin, event.reference->rotation, 0, source.spec, true, !source.inverted,
                    context);
}

// Whether a connection between the poses places a part (they do not meet); none when they do not face.
std::optional<bool> places_part(const PortPose& from, const PortPose& to) {
    // `plan_reuse` adds the answer up as 0 or 1 parts, so no answer has to stay distinct from "no
    // part".
    const std::optional<FacingOffset> offset = facing_offset(from, to);
    if (!offset) return std::nullopt;
    return offset->along != 0;
}

// Needs `first + count` within `from`, which is not checked here; the total compared in
// `plan_reuse` provides it. `from` and `to` must be different vectors.
void copy_slice(const std::vector<Polygon>& from, std::size_t first, std::size_t count, std::vector<Polygon>& to) {
    to.insert(to.end(), from.begin() + std::ptrdiff_t(first), from.begin() + std::ptrdiff_t(first + count));
}

}  // namespace

namespace {

// Both forms: the parts' polygon counts from `part_counts` when given, else from the memo.
bool plan_reuse(const RouteBuilder& builder, const OpticalRouterResult& changed, const InsertOrigin& origin,
                const RouteParts& listed, std::size_t listed_count, const std::vector<std::size_t>* part_counts,
                InsertReuse& reuse) {
    // `reuse` is meaningful after true only: a refusal late in the function can leave its blocks
    // partly filled.
    const RouteMeasure* measure = origin.measure;
    const std::vector<PathEvent>& events = changed.path_events;
    const std::size_t leg = origin.leg, added = origin.added;
    // One leg into every event of the copied result and one to the target: no crossings.
    if (!measure || !builder.placed_memo || added == 0 || leg == 0 || leg + 1 >= measure->legs.size() ||
        measure->legs.back().event + added != events.size() || measure->legs.size() != measure->legs.back().event + 1 ||
        measure->legs[leg].event != leg || measure->legs[leg].port + 1 >= measure->ports.size() ||
        !changed.source_port || !changed.target_port || events.front().kind != PathEventKind::section ||
        events.back().kind != PathEventKind::section || !events.front().reference || !events.back().reference ||
        has_crossing(changed))
        return false;
    const MeasuredLeg& split = measure->legs[leg];
    // Index in `changed` of the event the split leg used to enter. Take a section, a bend and a
    // section, with 4 legs, and 2 added events (5 in all): leg 1 gives 3, the old bend; leg 2
    // gives 4, the last section.
    const std::size_t into = leg + added;
    const bool last = into + 1 == events.size();
    if (!last && !bend_or_s_bend(events[into])) return false;
    if (leg > 1 && !bend_or_s_bend(events[leg - 1])) return false;
    for (std::size_t j = leg; j < into; j++)
        if (!bend_or_s_bend(events[j])) return false;

    const Port& source = *changed.source_port;
    const GeometryContext& context = builder.context;
    // The leg as the walk of the copied result saw it: from the first section turned back or the exit of
    // the bend before, to the entry of the bend after or the last section.
    PortPose start = leg == 1 ? section_pose(events.front(), source, context).turned() : measure->ports[split.port];
    const PortPose end = last ? section_pose(events[into], source, context) : measure->ports[split.port + 1];
    // Whether the unsplit leg had a connection of its own in `listed`; that part has to drop out.
    const std::optional<bool> gap = places_part(start, end);
    if (!gap) return false;
    std::size_t head, held, tail;
    if (last) {
        const std::optional<bool> access = places_part(end.turned(), PortPose(*changed.target_port));
        if (!access) return false;
        // Into the last section no bend marks the place, so it is counted from the end: the leg's
        // connection, then the one to the target. With 10 parts and both present, `head` is 8 and
        // `tail` 9, which drops part 8.
        const std::size_t kept = std::size_t(*gap) + std::size_t(*access);
        if (listed.size() < kept) return false;
        tail = listed.size() - std::size_t(*access);
        head = listed.size() - kept;
        held = 0;
    } else {
        const Reference* bend = events[into].reference.get();
        head = 0;
        while (head < listed.size() && listed[head].get() != bend) head++;
        held = 1;
        // A bend is listed just before the connection into it. A bend at 4 with a connection gives
        // `tail` 6 and drops part 5.
        tail = head + 1 + std::size_t(*gap);
        // Also refuses when the bend was not found: `head` is then the list's size and `tail` lies
        // beyond it.
        if (tail > listed.size()) return false;
    }
    // The events before the leg must be listed in front, in order.
    std::size_t next = 1;
    // Connections between the events are stepped over. For leg 3, events 1 and 2 must both turn
    // up, in this order, before `head`.
    for (std::size_t j = 0; j < head; j++)
        if (next < leg && listed[j].get() == events[next].reference.get()) next++;
    if (next != leg) return false;

    // The polygons of each part on each layer, as many as its memo entry holds for each placement.
    const std::size_t layers = std::max<std::size_t>(1, builder.collision_layers.size());
    const auto& entries = builder.placed_memo->entries;
    if (part_counts && part_counts->size() != layers * listed.size()) return false;
    // Per layer: the index of its first polygon, then the counts of head, held bend, dropped
    // connection and tail. A block {20, 6, 2, 1, 3} has its tail at 29, and the next layer starts
    // at 32.
    reuse.blocks.assign(layers, {0, 0, 0, 0, 0});
    std::size_t offset = 0;
    for (std::size_t l = 0; l < layers; l++) {
        std::array<std::size_t, 5>& block = reuse.blocks[l];
        block[0] = offset;
        for (std::size_t p = 0; p < listed.size(); p++) {
            const Reference* part = listed[p].get();
            // Parts passed over here count no polygons; if the list does hold some for them, the
            // total below differs and the plan is refused.
            if (!part || !part->component) continue;
            const uint64_t placements = part->repetition.count();
            if (placements == 0) continue;
            std::size_t count = 0;
            if (part_counts) {
                // Counts lie layer after layer: with 5 parts, part 2 on layer 1 is at 7.
                count = (*part_counts)[l * listed.size() + p];
            } else {
                const auto found = entries.find({part->component.get(), l});
                // Without a memo entry the count is unknown, and a guess would shift the slices
                // behind it.
                if (found == entries.end()) return false;
                // The memo holds the polygons of one placement: 3 polygons repeated 4 times count
                // as 12.
                count = found->second.polygons.size() * placements;
            }
            block[p < head ? 1 : p < head + held ? 2 : p < tail ? 3 : 4] += count;
            offset += count;
        }
    }
    // The slices are trusted only if the counts add up to exactly the listed polygons.
    if (offset != listed_count) return false;
    reuse.head = head;
    reuse.held = held;
    reuse.tail = tail;
    reuse.last = last;
    reuse.start = std::move(start);
    return true;
}

}  // namespace

bool plan_insert_reuse(const RouteBuilder& builder, const OpticalRouterResult& changed, const InsertOrigin& origin,
                       const RouteParts& listed, const std::vector<Polygon>& listed_polygons, InsertReuse& reuse) {
    return plan_reuse(builder, changed, origin, listed, listed_polygons.size(), nullptr, reuse);
}

// For a caller without the polygons at hand: the counts alone fix the slices, and the memo's
// entries are not consulted.
bool plan_insert_reuse(const RouteBuilder& builder, const OpticalRouterResult& changed, const InsertOrigin& origin,
                       const RouteParts& listed, const std::vector<std::size_t>& part_counts, InsertReuse& reuse) {
    std::size_t total = 0;
    for (std::size_t count : part_counts) total += count;
    return plan_reuse(builder, changed, origin, listed, total, &part_counts, reuse);
}

// `reuse` must come from a successful plan for the same `changed`, `origin` and `listed`. On
// false, `parts` may hold an incomplete list.
bool make_insert_parts(RouteBuilder& builder, const OpticalRouter& router, const OpticalRouterResult& changed,
                       const InsertOrigin& origin, const InsertReuse& reuse, const RouteParts& listed,
                       const std::vector<Polygon>& listed_polygons, RouteParts& parts, std::vector<Polygon>& polygons,
                       ErrorHandler& error, InsertPolygons* later, const UnmadeListed* unmade) {
    const std::vector<PathEvent>& events = changed.path_events;
    const std::size_t into = origin.leg + origin.added;
    parts.clear();
    // The listed parts less the dropped connection, a part and a connection per added event, and
    // the connection into the event after them. With 10 listed, 1 dropped and 2 added this is 14.
    parts.reserve(listed.size() - (reuse.tail - reuse.head - reuse.held) + 2 * origin.added + 1);
    parts.insert(parts.end(), listed.begin(), listed.begin() + std::ptrdiff_t(reuse.head));
    // The inserted events and the connections into them and into the event after them, as the walk adds them.
    PortPose current = reuse.start;
    EventPortLookup lookup;
    std::optional<PortPose> entry, exit;
    const auto connect = [&](const PortPose& to) {
        std::shared_ptr<Reference> section = builder.direct_section(current, to, error);
        // No section and no error means nothing is placed there, and the walk goes on.
        if (section) parts.push_back(std::move(section));
        return error.ok();
    };
    // Event j itself and the connection into it; its exit pose is left in `exit`.
    const auto add_event = [&](std::size_t j) {
        // The event goes in before its connection, the order `plan_reuse` relies on to find the
        // dropped part.
        parts.push_back(events[j].reference);
        event_poses(events[j], changed, router, current.input_direction, lookup, builder.pose_memo, entry, exit);
        if (!entry || !exit) {
            error.set_error("Route reconstruction did not reach goal.");
            return false;
        }
        return connect(*entry);
    };
    for (std::size_t j = origin.leg; j < into; j++) {
        if (!add_event(j)) return false;
        // The next connection starts where this event ends.
        current = std::move(*exit);
    }
    // New parts fill [head, made_end). A held bend sits at `made_end`, with its new connection
    // behind it. With head 4 and two added events, each with a connection, `made_end` is 8, the
    // bend is part 8 and the last connection part 9.
    const std::size_t made_end = parts.size();
    if (reuse.last) {
        if (!connect(section_pose(events[into], *changed.source_port, builder.context))) return false;
    } else if (!add_event(into)) {
        return false;
    }
    InsertPolygons plan;
    plan.blocks = reuse.blocks;
    plan.head = reuse.head;
    plan.made_end = made_end;
    // Steps over the held bend, whose polygons are copied and not placed again.
    plan.gap_begin = made_end + reuse.held;
    plan.gap_end = parts.size();
    parts.insert(parts.end(), listed.begin() + std::ptrdiff_t(reuse.tail), listed.end());

    polygons.clear();
    if (later) {
        // The box the polygons will have, layer by layer as they are made: the copied ones' bounds and the
        // new parts' boxes moved (the memo's entries made on the way, as placing makes them).
        bool exact = true;
        IntBox box = IntBox::empty();
        // `unmade->boxes` is indexed like the listed polygons, so the same slices serve whether or
        // not those exist yet.
        const auto copied = [&](std::size_t first, std::size_t count) {
            for (std::size_t i = first; i < first + count; i++)
                if (unmade) box.merge((*unmade->boxes)[i]);
                else if (!listed_polygons[i].vertices.empty()) box.merge(listed_polygons[i].box());
        };
        const auto boxed = [&](std::size_t first, std::size_t end, const Layer* layer, std::size_t l) {
            // The first part without an exact box ends the search; the polygons are then made
            // after all.
            for (std::size_t p = first; p < end && exact; p++)
                if (parts[p]) exact = builder.part_box(*parts[p], layer, l, box, error);
        };
        for (std::size_t l = 0; l < plan.blocks.size() && exact; l++) {
            const std::array<std::size_t, 5>& block = plan.blocks[l];
            const Layer* layer = builder.collision_layers.empty() ? nullptr : &builder.collision_layers[l];
            copied(block[0], block[1]);
            boxed(plan.head, plan.made_end, layer, l);
            copied(block[0] + block[1], block[2]);
            boxed(plan.gap_begin, plan.gap_end, layer, l);
            // Skips `block[3]`, the polygons of the dropped connection, which must not widen the
            // box.
            copied(block[0] + block[1] + block[2] + block[3], block[4]);
        }
        if (!error.ok()) return false;
        if (exact) {
            // `polygons` stays empty here; the caller gets the bounds and the slices to make them
            // from.
            plan.unmade = true;
            plan.box = box;
            *later = std::move(plan);
            return true;
        }
    }
    // The copies below read `listed_polygons`, so they have to be made before this point.
    if (unmade && !unmade->make()) return false;
    return make_insert_polygons(builder, parts, plan, listed_polygons, polygons, error);
}

// Appends to `polygons`, on each layer in the order of `parts`: head, new parts, held bend, new
// connection, tail. `listed_polygons` must be the list the plan's blocks were counted on.
bool make_insert_polygons(RouteBuilder& builder, const RouteParts& parts, const InsertPolygons& plan,
                          const std::vector<Polygon>& listed_polygons, std::vector<Polygon>& polygons,
                          ErrorHandler& error) {
    // Layer by layer: the kept parts' polygons copied, the new parts' placed through the memo.
    const std::size_t first = polygons.size();
    // Four polygons per new part is a guess for the reservation; more just make the vector grow.
    polygons.reserve(first + listed_polygons.size() + 4 * (plan.gap_end - plan.head));
    const auto place = [&](std::size_t from, std::size_t end, const Layer* layer, std::size_t l) {
        for (std::size_t p = from; p < end; p++) {
            if (!parts[p]) continue;
            builder.part_polygons(*parts[p], layer, l, polygons, error);
            if (!error.ok()) return false;
        }
        return true;
    };
    for (std::size_t l = 0; l < plan.blocks.size(); l++) {
        const std::array<std::size_t, 5>& block = plan.blocks[l];
        const Layer* layer = builder.collision_layers.empty() ? nullptr : &builder.collision_layers[l];
        copy_slice(listed_polygons, block[0], block[1], polygons);
        if (!place(plan.head, plan.made_end, layer, l)) break;
        copy_slice(listed_polygons, block[0] + block[1], block[2], polygons);
        if (!place(plan.gap_begin, plan.gap_end, layer, l)) break;
        copy_slice(listed_polygons, block[0] + block[1] + block[2] + block[3], block[4], polygons);
    }
    if (!error.ok()) {
        // Removes what this call appended and keeps what the caller already had.
        polygons.resize(first);
        return false;
    }
    return true;
}

}  // namespace lumo
