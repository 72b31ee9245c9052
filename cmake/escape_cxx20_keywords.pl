#!/usr/bin/perl
# protoc 3.21 does not escape identifiers that became keywords in C++20. A
# field named `concept` would generate an accessor `concept()`, which C++20
# code cannot include. Renames such bare identifiers in generated C++ to
# `concept_` (protoc's own escaping rule), leaving string literals alone, so
# the field keeps its name on the wire, in reflection and in the text format.
use strict;
use warnings;
foreach my $path (@ARGV) {
  open(my $in, '<', $path) or die "$path: $!";
  local $/;
  my $text = <$in>;
  close($in);
  $text =~ s/("(?:[^"\\\n]|\\.)*")|\b(concept|requires)\b/defined $1 ? $1 : "$2_"/ge;
  open(my $out, '>', $path) or die "$path: $!";
  print $out $text;
  close($out);
}
