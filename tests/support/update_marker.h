// Stands in for a new program version in update tests: records its working
// folder and arguments in the file named by NV_UPDATE_MARKER, written whole
// by a rename.
#pragma once

#include <string>

namespace nvtest {

inline const std::string kMarkerProgram = R"(#!/usr/bin/perl
use strict;
use Cwd;
my $m = $ENV{NV_UPDATE_MARKER} or exit 2;
open(my $f, '>', "$m.tmp") or exit 3;
print $f join("\n", "cwd=" . getcwd(), @ARGV), "\n";
close($f) or exit 4;
rename("$m.tmp", $m) or exit 5;
)";

}  // namespace nvtest
