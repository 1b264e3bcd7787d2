"""Design, simulation and verification of photonic integrated circuits."""

from . import extension
from .extension import *  # noqa: F401,F403
from .extension import __version__, config  # noqa: F401
from .extension import _electrical_mesh, _electrical_route  # noqa: F401
from .extension import _manhatan_path, _route, _route_auto, _route_collisions, _route_length  # noqa: F401
from .extension import (  # noqa: F401
    _match_census_plan,
    _match_corners,
    _match_geometry,
    _match_insert,
    _match_resolve_targets,
    _match_ride_bus,
)
from ._helpers import (  # noqa: F401
    ExtrusionTable,
    LayerTable,
    PortSpecTable,
    _orvix_from_bytes,
    _orvix_to_bytes,
    _orvix_to_str,
    _technology_html,
    _Tree,
)
