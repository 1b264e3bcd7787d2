"""A short tour of the main road of lumora."""

import lumora


def main():
    print(f"lumora {lumora.__version__}")
    print(lumora.config)
    properties = lumora.Properties(name="ring resonator", radius=[5.0], tags=["optical", "passive"])
    properties.add_gds_property(1, "device")
    print(repr(properties))


if __name__ == "__main__":
    main()
