"""What lumora does end to end: a technology, a component with waveguides, a referenced array, ports and a
label; an S matrix from a model; a GDSII layout file and an SVG picture of the component."""

import pathlib
import sys

import numpy
import orvix

import lumora as lm

OUT = pathlib.Path("demo_out")


def demo_technology():
    """A small technology: waveguide core and cladding, metal pads and a label layer."""
    layers = {
        "WG_CORE": lm.LayerSpec((1, 0), "Waveguide core", "#2060c0"),
        "WG_CLAD": lm.LayerSpec((2, 0), "Waveguide cladding", "#a0c8f080"),
        "METAL": lm.LayerSpec((10, 0), "Metal pads", "#e0a020", conductive=True),
        "TEXT": lm.LayerSpec((20, 0), "Labels", "#404040"),
    }
    strip = lm.PortSpec("Strip waveguide", width=2.5, limits=(-1, 1), num_modes=1, polarization="TE",
                        target_neff=2.4, path_profiles=[(0.5, 0, (1, 0)), (2.5, 0, (2, 0))], default_radius=10)
    return lm.Technology("Demo", "1.0", layers=layers, extrusion_specs=[], ports={"Strip": strip},
                         background_medium=orvix.Medium(permittivity=1.444**2))  # silica


class WaveguideModel(lm.Model):
    """Lossy waveguide between two ports: transmission exp(-i 2π n_eff L / λ) with loss in dB/cm."""

    def __init__(self, length=1.0, n_eff=2.35, loss=2.0):
        super().__init__(length=length, n_eff=n_eff, loss=loss)

    def start(self, component, frequencies, **kwargs):
        p = self.parametric_kwargs
        wavelengths = 299792458.0 / numpy.asarray(frequencies) * 1e6  # µm
        amplitude = 10 ** (-p["loss"] * p["length"] * 1e-4 / 20)
        t = amplitude * numpy.exp(-2j * numpy.pi * p["n_eff"] * p["length"] / wavelengths)
        names = sorted(component.ports)
        return lm.SMatrix(frequencies, {(f"{names[0]}@0", f"{names[1]}@0"): t,
                                        (f"{names[1]}@0", f"{names[0]}@0"): t})


def build(technology):
    pad = lm.Component("PAD", technology)
    pad.add("METAL", lm.Rectangle(center=(0, 0), size=(8, 8)))

    top = lm.Component("DEMO", technology)
    strip = technology.ports["Strip"]
    # A straight waveguide and a bent one (arc, then an S bend), drawn on core and cladding.
    for layer, width in (("WG_CORE", 0.5), ("WG_CLAD", 2.5)):
        top.add(layer, lm.Path((0, 0), width).segment((40, 0)))
        top.add(layer, lm.Path((0, 20), width).segment((10, 20)).s_bend((30, 12)).turn(90, 5))
    top.add_port(lm.Port((0, 0), 0, strip), "in")
    top.add_port(lm.Port((40, 0), 180, strip), "out")
    # A 1 × 4 array of pads, referenced once.
    top.add_reference(lm.Reference(pad, origin=(5, -20), columns=4, spacing=(12, 0)))
    top.add("TEXT", *lm.text("lumora", 4, origin=(0, 34)))
    top.add("TEXT", lm.Label("demo", origin=(40, 34), anchor="NE"))  # inside the drawing, so the picture shows it
    return top


def main():
    print(f"lumora {lm.__version__}")
    technology = demo_technology()
    lm.config.default_technology = technology
    top = build(technology)
    print(f"component {top.name}: {top.structure_count()} structures on layers {sorted(top.layers())}, "
          f"ports {sorted(top.ports)}, {len(top.references)} reference(s) to "
          f"{[r.component.name for r in top.references]}")

    model = WaveguideModel(length=top.structures[(1, 0)][0].length())
    wavelengths = numpy.linspace(1.5, 1.6, 5)
    s = model.s_matrix(top, 299792458.0 / (wavelengths * 1e-6), show_progress=False)
    t = s.elements[("in@0", "out@0")]
    print(f"S matrix: {len(s.elements)} elements over {len(s.frequencies)} frequencies; "
          f"|S(in→out)| = {abs(t[0]):.4f}, phase at {wavelengths[0]} µm = {numpy.angle(t[0]):.3f} rad")

    OUT.mkdir(exist_ok=True)
    gds = OUT / "demo.gds"
    top.write_gds(str(gds))
    svg = OUT / "demo.svg"
    svg.write_text(top._repr_svg_(light_page=True))  # layer colours and hatching of the technology
    print(f"wrote {gds} ({gds.stat().st_size} bytes) and {svg}")

    # The file read back by lumora and by the independent readers that are installed.
    # Polygon counts per cell include the referenced cells' polygons.
    layout = lm.load_layout(str(gds))
    print("lumora reads: ", {name: sum(map(len, c.get_structures(depth=-1).values()))
                            for name, c in sorted(layout.items())})
    try:
        import gdstk
    except ImportError:
        print("gdstk is not installed: skipped reading the file back with it")
    else:
        library = gdstk.read_gds(str(gds))
        print("gdstk reads:  ", {c.name: len(c.get_polygons()) for c in sorted(library.cells, key=lambda c: c.name)})
    try:
        import klayout.db as kdb
    except ImportError:
        print("klayout is not installed: skipped reading the file back with it")
    else:
        kl = kdb.Layout()
        kl.read(str(gds))
        counts = {}
        for cell in sorted(kl.each_cell(), key=lambda c: c.name):
            counts[cell.name] = sum(1 for i in kl.layer_indexes() for it in cell.begin_shapes_rec(i).each()
                                    if not it.shape().is_text())
        print("klayout reads:", counts)
    return 0


if __name__ == "__main__":
    sys.exit(main())
