#!/usr/bin/env bash
echo check TODO
