; Cura's body with its header cut off by a script: the elapsed times per layer are no estimate
M82 ;absolute extrusion mode
G28 ;Home
G92 E0
;LAYER_COUNT:3
;LAYER:0
M107
G0 F6000 X96.8 Y96.8 Z0.2
;TYPE:SKIRT
G1 F1200 X123.2 Y96.8 E0.87817
;TIME_ELAPSED:41.402156
;LAYER:1
G0 F6000 X96.8 Y96.8 Z0.4
G1 F1200 X123.2 Y96.8 E1.75634
;TIME_ELAPSED:83.113925
;LAYER:2
M73 P90 R1
; estimated first layer printing time (normal mode) = 41s
G0 F6000 X96.8 Y96.8 Z0.6
G1 F1200 X123.2 Y96.8 E2.63451
;TIME_ELAPSED:125.0
M104 S0
M140 S0
M84
