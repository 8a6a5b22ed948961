"""The project's tooling: the environments of every target, the build, the
suite's runs and the commands of ./dev, in layers that import downwards
only (imports.py checks them):

1. the data, which the suite reads in every target's interpreter (the
   standard library alone): the targets' table (targets.py), the checks,
   the suite's parts, the pins, the plan of what CI runs where, the
   module's identity, the catalogue's oracle, the binary readers, the
   suite's settings, the retry helper and the run's budget;
2. the environments (environments/): one protocol, one module per
   environment, one registry;
3. the build and the suite's runs: builder.py, suite.py, package_index.py,
   provenance.py (the build's record);
4. the commands: run_sessions.py (the lanes of ./dev), lock.py, verify.py,
   lint.py and imports.py, show_catalogue.py (run in a target's
   interpreter).
"""
