"""Where the supported interpreters run: one module per environment, each
implementing the protocol of base.py, the virtual environments that are
made the same way in each (venv.py), and the one registry of them
(registry.py)."""
