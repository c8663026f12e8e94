#!/usr/bin/env python3
"""Refuses an include that crosses the layers: a feature folder of src/ may include another feature
folder only when its CMakeLists.txt names it under USES, and a library of native/ only when it names
that library's target under LIBS; core/ includes nothing of the application,
the shell or the native libraries; shell/ and native/ include nothing of src/; only shell/gtk/ and
the program's main file include GTK or WebKit. Prints every offending line and exits 1."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
include_re = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.M)
feature_re = re.compile(r'tavrelin_feature\(\s*(\w+)(.*?)\)', re.S)
sources = ('.h', '.hpp', '.cpp', '.cc', '.in')
problems = []


def includes(path):
    text = path.read_text(encoding='utf-8', errors='replace')
    for number, line in enumerate(text.splitlines(), 1):
        found = include_re.match(line)
        if found:
            yield number, found.group(1)


def files_under(folder):
    return sorted(p for p in folder.rglob('*') if p.is_file() and p.suffix in sources)


# The targets of native/: each folder's libraries, from its own CMakeLists.txt.
native_targets = {}
for lists in sorted((root / 'native').glob('*/CMakeLists.txt')):
    native_targets[lists.parent.name] = set(
        re.findall(r'add_library\(\s*(\w+)', lists.read_text(encoding='utf-8')))

# What each feature folder may use, from its own CMakeLists.txt.
allowed = {}
allowed_libs = {}
for lists in sorted((root / 'src').glob('*/CMakeLists.txt')):
    found = feature_re.search(lists.read_text(encoding='utf-8'))
    if not found:
        problems.append(f'{lists.relative_to(root)}: no tavrelin_feature() call')
        continue
    name, rest = found.group(1), found.group(2)
    if name != lists.parent.name:
        problems.append(f'{lists.relative_to(root)}: declares feature {name} in folder {lists.parent.name}')
    uses = re.search(r'\bUSES\b(.*?)(\bSOURCES\b|\bLIBS\b|$)', rest, re.S)
    allowed[lists.parent.name] = set(uses.group(1).split()) if uses else set()
    libs = re.search(r'\bLIBS\b(.*?)(\bSOURCES\b|\bUSES\b|$)', rest, re.S)
    allowed_libs[lists.parent.name] = set(libs.group(1).split()) if libs else set()

# The uses must form no cycle, or the libraries could not be linked in order.
def visit(name, path):
    if name in path:
        problems.append('feature cycle: ' + ' -> '.join(path[path.index(name):] + [name]))
        return
    for used in allowed.get(name, ()):
        visit(used, path + [name])

for name in allowed:
    visit(name, [])

for feature, uses in allowed.items():
    for used in uses:
        if used not in allowed:
            problems.append(f'src/{feature}/CMakeLists.txt: uses unknown feature {used}')
    for path in files_under(root / 'src' / feature):
        for number, target in includes(path):
            where = f'{path.relative_to(root)}:{number}: {target}'
            if target.startswith('src/'):
                other = target.split('/')[1]
                if other != feature and other not in uses:
                    problems.append(f'{where} (src/{feature} does not use {other})')
            if target.startswith('native/'):
                library = target.split('/')[1]
                if not native_targets.get(library, set()) & allowed_libs[feature]:
                    problems.append(f'{where} (src/{feature} does not name native/{library} under LIBS)')
            if re.match(r'(gtk|gdk|webkit|libayatana)', target) and path.relative_to(root).as_posix() != 'src/app/main.cpp':
                problems.append(f'{where} (GTK outside the window shell)')

for layer, refused in (('core', ('src/', 'shell/', 'native/', 'tools/', 'tests/')),
                       ('shell', ('src/', 'native/', 'tools/', 'tests/')),
                       ('native', ('src/', 'shell/', 'tools/', 'tests/'))):
    for path in files_under(root / layer):
        relative = path.relative_to(root).as_posix()
        for number, target in includes(path):
            if target.startswith(refused):
                problems.append(f'{relative}:{number}: {target} ({layer}/ is below it)')
            if (re.match(r'(gtk|gdk|webkit|libayatana)', target) and not relative.startswith('shell/gtk/')):
                problems.append(f'{relative}:{number}: {target} (GTK outside the window shell)')

for problem in problems:
    print(problem)
print(f'layering: {len(allowed)} feature folders, {len(problems)} problems')
sys.exit(1 if problems else 0)
