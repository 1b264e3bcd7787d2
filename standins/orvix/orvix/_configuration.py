"""The package's settings."""


class LoggingConfig:
    """Settings of the package's log."""

    def __init__(self):
        self.level = "WARNING"


class Config:
    def __init__(self):
        self.logging = LoggingConfig()


config = Config()
