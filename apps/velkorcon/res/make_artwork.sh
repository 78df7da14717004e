#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Redraws the console's own pictures (ImageMagick). The PNG files are kept in
# the tree; the build embeds them, so this runs only when the artwork changes.
set -e
cd "$(dirname "$0")"
FONT=DejaVu-Sans-Bold
NAVY='#13213c'
AMBER='#fca311'
# Open in another window: a white box with an arrow leaving it, 128 x 128.
convert -size 128x128 xc:none -stroke white -strokewidth 12 -fill none \
  -draw "line 56,20 16,20" -draw "line 16,20 16,112" -draw "line 16,112 108,112" -draw "line 108,112 108,72" \
  -draw "line 54,74 104,24" -draw "line 72,20 108,20" -draw "line 108,20 108,56" \
  -depth 8 -define png:color-type=6 -define png:exclude-chunks=date,time external_link.png
# Password eye, open and crossed out, grey, 96 x 96.
convert -size 96x96 xc:none -stroke '#808080' -strokewidth 7 -fill none \
  -draw "ellipse 48,48 40,22 0,360" -fill '#808080' -draw "circle 48,48 48,60" \
  -depth 8 -define png:color-type=6 -define png:exclude-chunks=date,time eye_open.png
convert eye_open.png -stroke '#808080' -strokewidth 8 -draw "line 14,84 82,12" \
  -depth 8 -define png:color-type=6 -define png:exclude-chunks=date,time eye_closed.png
# Product logos, about 3.7 : 1: a shield mark and the name.
logo() {
  convert -size 740x200 xc:none -fill "$2" -stroke none \
    -draw "polygon 20,30 150,30 150,110 85,175 20,110" \
    -fill "$3" -draw "polygon 50,55 70,55 85,120 100,55 120,55 95,145 75,145" \
    -fill "$2" -font $FONT -pointsize 110 -annotate +175+140 'VELKOR' \
    -depth 8 -define png:color-type=6 -define png:exclude-chunks=date,time "$1"
}
logo logo_light.png "$NAVY" white
logo logo_dark.png white "$NAVY"
# Application icon, 256 x 256: the shield mark on a rounded square.
icon() {
  convert -size 256x256 xc:none -fill "$2" -draw "roundrectangle 8,8 247,247 40,40" \
    -fill "$3" -draw "polygon 48,40 208,40 208,140 128,220 48,140" \
    -fill "$4" -draw "polygon 84,70 110,70 128,150 146,70 172,70 140,185 116,185" \
    -depth 8 -define png:color-type=6 -define png:exclude-chunks=date,time "$1"
}
icon app_icon_light.png "$NAVY" white "$NAVY"
icon app_icon_dark.png '#191919' "$AMBER" '#191919'
# Administrator shield: a two-coloured shield, 256 x 256 (shown at 5 percent).
convert -size 256x256 xc:none -fill "$NAVY" -stroke none \
  -draw "polygon 128,8 240,48 232,136 128,248 24,136 16,48" \
  -fill "$AMBER" -draw "polygon 128,8 240,48 232,136 128,248" \
  -depth 8 -define png:color-type=6 -define png:exclude-chunks=date,time admin_shield.png
# The outside certificate authority's button picture, 187 x 52: a seal and
# the authority's name.
convert -size 187x52 xc:white -fill '#1f6f43' -stroke none -draw "circle 26,26 26,6" \
  -fill white -draw "polygon 18,27 24,33 35,19 38,22 24,38 15,30" \
  -fill '#1f6f43' -font $FONT -pointsize 26 -annotate +54+36 'Soluti' \
  -depth 8 -define png:color-type=6 -define png:exclude-chunks=date,time ca_soluti_logo.png
# First-boot wizard side picture, 64 x 64: a key on a rounded square.
wizard_side() {
  convert -size 64x64 xc:none -fill "$2" -draw "roundrectangle 2,2 61,61 10,10" \
    -fill "$3" -draw "circle 20,32 20,44" -draw "rectangle 28,29 54,35" -draw "rectangle 44,35 48,44" \
    -draw "rectangle 50,35 54,41" -fill "$2" -draw "circle 20,32 20,37" \
    -depth 8 -define png:color-type=6 -define png:exclude-chunks=date,time "$1"
}
wizard_side wizard_side_light.png "$NAVY" "$AMBER"
wizard_side wizard_side_dark.png '#191919' "$AMBER"
# Cloud service picture, 160 x 96: a cloud with a shield mark; the dark
# theme's variant has a light cloud.
cloud() {
  convert -size 160x96 xc:none -fill "$2" \
    -draw "circle 52,58 52,30" -draw "circle 92,46 92,10" -draw "circle 124,62 124,38" \
    -draw "roundrectangle 24,56 146,88 16,16" \
    -fill "$AMBER" -draw "polygon 76,36 108,36 108,58 92,76 76,58" \
    -depth 8 -define png:color-type=6 -define png:exclude-chunks=date,time "$1"
}
cloud cloud_service.png "$NAVY"
cloud cloud_service_dark.png '#dfe4ec'
