#!/usr/bin/perl
# Writes the inputs the shell's tests use as seed files of a fuzz corpus:
# every raw string literal R"(...)" and every ordinary string literal that
# begins like JSON, a path or an HTTP request, from the C++ files given; every line of a .txt
# file. Each seed is named after its digest, so seeding twice adds nothing.
#
#   extract_seeds.pl CORPUS-DIR FILE...
use strict;
use warnings;
use Digest::MD5 qw(md5_hex);

my $dir = shift or die "usage: extract_seeds.pl CORPUS-DIR FILE...\n";

sub put {
  my ($text) = @_;
  open(my $out, '>:raw', "$dir/seed-" . md5_hex($text)) or die "$dir: $!\n";
  print $out $text;
  close $out;
}

for my $file (@ARGV) {
  open(my $in, '<:raw', $file) or die "$file: $!\n";
  my $text = do { local $/; <$in> };
  close $in;
  if ($file =~ /\.txt$/) {
    put($_) for grep { length } split /\n/, $text;
    next;
  }
  put($1) while $text =~ /R"\((.*?)\)"/sg;
  while ($text =~ /(?<![R\w])"((?:[^"\\\n]|\\.)*)"/g) {
    my $literal = $1;
    next unless $literal =~ m#^(?:[/\[{]|GET |POST )#;
    $literal =~ s/\\(["\\])/$1/g;
    $literal =~ s/\\n/\n/g;
    $literal =~ s/\\r/\r/g;
    put($literal);
  }
}
