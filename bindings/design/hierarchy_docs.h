#pragma once

// Docstring texts that the hierarchy readers of Component and Reference (bounds, center, size, convex_hull,
// get_structures, get_labels) share.

#define LUMORA_INCLUDE_LABELS_ARG "    include_labels (bool): Include label origins.\n"

#define LUMORA_LAYER_DEPTH_ARGS                                                       \
    "    layer (str | tuple[int, int] | None): Layer to query. If None, all layers.\n" \
    "    depth (int): Levels of references to include (negative: all).\n"

// `Items` and `items`: "Structures" and "structures", or "Labels" and "labels".
#define LUMORA_BY_LAYER_RETURNS(Items, items) \
    "Returns:\n    list | dict: " Items ", or " items " by layer when no layer is given."

#define LUMORA_CORNERS_RETURNS "Returns:\n    tuple[ndarray, ndarray]: Minimum and maximum corners."

#define LUMORA_HULL_RETURNS "Returns:\n    ndarray: Hull vertices, shape (N, 2)."
