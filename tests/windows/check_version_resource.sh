#!/usr/bin/env bash
# Checks a DLL's version resource: the fixed part's file and product version
# and the strings FileVersion and ProductVersion are the project version;
# a description and a copyright are there.
# usage: check_version_resource.sh LLVM_READOBJ DLL VERSION (major.minor.patch)
set -euo pipefail
readobj=$1 dll=$2 version=$3

# The resource's bytes come as a hex dump; VS_VERSIONINFO is UTF-16 text
# around a fixed binary part (VS_FIXEDFILEINFO, signature FEEF04BD).
info=$("$readobj" --coff-resources "$dll" | perl -e '
  my ($hex, $in, $versioninfo) = ("", 0, 0);
  while (<STDIN>) {
    $versioninfo = 1 if /Type: VERSIONINFO/;
    if ($versioninfo && /^\s*Data \($/) { $in = 1; next }
    if ($in && /^\s*\)$/) { last }
    if ($in && /^\s*[0-9A-F]+:\s*(.*?)\s*\|/) { (my $h = $1) =~ s/\s//g; $hex .= $h }
  }
  my $data = pack("H*", $hex);
  my $at = index($data, pack("V", 0xFEEF04BD));
  exit 1 if $at < 0;
  my (undef, undef, $fms, $fls, $pms, $pls) = unpack("V6", substr($data, $at, 24));
  printf "fixed FileVersion: %d.%d.%d.%d\n", $fms >> 16, $fms & 0xFFFF, $fls >> 16, $fls & 0xFFFF;
  printf "fixed ProductVersion: %d.%d.%d.%d\n", $pms >> 16, $pms & 0xFFFF, $pls >> 16, $pls & 0xFFFF;
  my $text = join("", map { chr } unpack("v*", $data));
  for my $key (qw(FileVersion ProductVersion FileDescription LegalCopyright ProductName OriginalFilename)) {
    print "$key: $1\n" if $text =~ /\Q$key\E\0+([^\0]+)\0/;
  }') || { echo "FAIL: no version resource"; exit 1; }
echo "$info"
status=0
expect() {
  grep -qxF "$1" <<<"$info" || { echo "FAIL: expected '$1'"; status=1; }
}
expect "fixed FileVersion: $version.0"
expect "fixed ProductVersion: $version.0"
expect "FileVersion: $version"
expect "ProductVersion: $version"
expect "OriginalFilename: $(basename "$dll")"
grep -q '^FileDescription: .' <<<"$info" || { echo "FAIL: no description"; status=1; }
grep -q '^LegalCopyright: Copyright' <<<"$info" || { echo "FAIL: no copyright"; status=1; }
exit $status
