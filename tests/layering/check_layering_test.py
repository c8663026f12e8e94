#!/usr/bin/env python3
"""The layering check on a small tree of its own: an include of native/ from src/ passes only when
the folder's CMakeLists.txt names the native library under LIBS, and src/ features only the
folders they name under USES."""
import pathlib
import subprocess
import sys
import tempfile

checker = pathlib.Path(__file__).resolve().parent / 'check_layering.py'


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding='utf-8')


def check(feature_call, include):
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        write(root / 'native/updater/CMakeLists.txt', 'add_library(tavrelin_updater STATIC install.cpp)\n')
        write(root / 'native/updater/install.h', '#pragma once\n')
        write(root / 'src/other/CMakeLists.txt', 'tavrelin_feature(other SOURCES other.cpp)\n')
        write(root / 'src/other/other.h', '#pragma once\n')
        write(root / 'src/feature/CMakeLists.txt', feature_call + '\n')
        write(root / 'src/feature/feature.cpp', f'#include "{include}"\n')
        run = subprocess.run([sys.executable, str(checker), str(root)], capture_output=True, text=True)
        return run.returncode, run.stdout


cases = [
    # (the folder's declaration, its include, passes, a text the refusal names)
    ('tavrelin_feature(feature SOURCES feature.cpp)', 'native/updater/install.h', False,
     'src/feature does not name native/updater under LIBS'),
    ('tavrelin_feature(feature SOURCES feature.cpp LIBS tavrelin_other)', 'native/updater/install.h', False,
     'src/feature does not name native/updater under LIBS'),
    ('tavrelin_feature(feature SOURCES feature.cpp LIBS tavrelin_updater)', 'native/updater/install.h', True, ''),
    ('tavrelin_feature(feature SOURCES feature.cpp USES other\n  LIBS tavrelin_updater)',
     'native/updater/install.h', True, ''),
    ('tavrelin_feature(feature SOURCES feature.cpp)', 'native/unknown/thing.h', False,
     'src/feature does not name native/unknown under LIBS'),
    ('tavrelin_feature(feature SOURCES feature.cpp)', 'src/other/other.h', False, 'src/feature does not use other'),
    ('tavrelin_feature(feature SOURCES feature.cpp USES other)', 'src/other/other.h', True, ''),
]

failures = 0
for declaration, include, passes, refusal in cases:
    code, output = check(declaration, include)
    if (code == 0) != passes or refusal not in output:
        failures += 1
        print(f'FAIL: {declaration!r} including {include}: exit {code}\n{output}')
print(f'layering check: {len(cases)} cases, {failures} failures')
sys.exit(1 if failures else 0)
