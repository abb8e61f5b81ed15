#!/usr/bin/env python3
"""What N more runs of something cost, from two callgrind profiles.

    callgrind_difference.py FEWER.self MORE.self N

FEWER.self and MORE.self are `callgrind_annotate --threshold=100` outputs of
two runs that differ by N repetitions (of a scrape, say): the start, the
warm-up and the end cost both runs the same and drop out. Prints the
instructions per repetition and the functions that take most of them, by
their own instructions (not those of the functions they call).
"""
import re
import sys


def load(path):
    total, costs, objects = 0, {}, {}
    for line in open(path, errors="replace"):
        m = re.match(r"\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(\S.*)$", line)
        if not m:
            continue
        value, name = int(m.group(1).replace(",", "")), m.group(2)
        if name.startswith("PROGRAM TOTALS"):
            total = value
        elif ":" in name:
            # "file:function [object]", a function inlined from several files
            # once for each: one row per function, named with its object.
            function = name.partition(":")[2]
            obj = re.search(r"\[(/[^]]*)\]\s*$", function)
            function = re.sub(r"\s*\[/[^]]*\]\s*$", "", function)
            if obj:
                objects[function] = obj.group(1).rsplit("/", 1)[-1]
            costs[function] = costs.get(function, 0) + value
    return total, costs, objects


def short(name):
    """A C++ function's name without its template arguments, parameters,
    return type and the compiler's clone suffixes:
    boost::json::basic_parser<>::parse_object."""
    name = name.replace("(anonymous namespace)", "{anon}")
    name = re.sub(r"\s*[\[(]clone [^])]*[])]('\d+)?$", "", name)
    name = re.sub(r"'\d+$", "", name)
    while True:
        shorter = re.sub(r"<[^<>]*>", "<>", name)
        shorter = re.sub(r"\([^()]*\)", "()", shorter)
        if shorter == name:
            break
        name = shorter
    return re.sub(r"^.*\s(?=\S+\(\))", "", name)


def main():
    fewer_total, fewer, _ = load(sys.argv[1])
    more_total, more, objects = load(sys.argv[2])
    n = int(sys.argv[3])
    per = (more_total - fewer_total) / n
    print("instructions per scrape: %.0f" % per)
    rows, where = {}, {}
    for name in set(fewer) | set(more):
        key = short(name)
        rows[key] = rows.get(key, 0) + (more.get(name, 0) - fewer.get(name, 0)) / n
        where[key] = objects.get(name, where.get(key, "?"))
    for value, name in sorted(((v, k) for k, v in rows.items()), reverse=True)[:15]:
        print("  %8.0f %5.1f%%  %s (%s)" % (value, 100 * value / per, name, where[name]))


main()
