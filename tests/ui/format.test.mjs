import { test } from "node:test";
import assert from "node:assert/strict";
import { page } from "./support.mjs";

const { formatNumber, photoCount, escapeHtml, baseName, volumeName } = page;

test("numbers are grouped the Indian way", () => {
  const cases = [
    [0, "0"],
    [7, "7"],
    [999, "999"],
    [1240, "1,240"],
    [12345, "12,345"],
    [100000, "1,00,000"],
    [1234567, "12,34,567"],
    [123456789, "12,34,56,789"],
  ];
  for (const [n, want] of cases) assert.equal(formatNumber(n), want, `formatNumber(${n})`);
});

test("photo counts are singular only for exactly one", () => {
  const cases = [
    [0, "0 photos"],
    [1, "1 photo"],
    [2, "2 photos"],
    [1240, "1,240 photos"],
    [100000, "1,00,000 photos"],
  ];
  for (const [n, want] of cases) assert.equal(photoCount(n), want, `photoCount(${n})`);
});

test("escaping turns the five markup characters into numeric references", () => {
  const cases = [
    ["&", "&#38;"],
    ["<", "&#60;"],
    [">", "&#62;"],
    ['"', "&#34;"],
    ["'", "&#39;"],
    ["plain text, é and “quotes”", "plain text, é and “quotes”"],
    ['<img src=x onerror="alert(1)">', "&#60;img src=x onerror=&#34;alert(1)&#34;&#62;"],
    ["&amp;", "&#38;amp;"],
    ["", ""],
    [42, "42"],
  ];
  for (const [text, want] of cases) assert.equal(escapeHtml(text), want, `escapeHtml(${JSON.stringify(text)})`);
});

test("a path's base name is its last piece after a slash or backslash", () => {
  const cases = [
    ["/home/me/Pictures/Shoot", "Shoot"],
    ["/home/me/Pictures/Shoot/", ""],
    ["IMG_0001.JPG", "IMG_0001.JPG"],
    ["C:\\Photos\\Day 1", "Day 1"],
    ["/mixed\\sep/IMG.png", "IMG.png"],
    ["", ""],
  ];
  for (const [path, want] of cases) assert.equal(baseName(path), want, `baseName(${path})`);
});

test("a card's volume name is the piece before its DCIM folder", () => {
  const cases = [
    ["/media/me/EOS_DIGITAL/DCIM", "EOS_DIGITAL"],
    ["/Volumes/Untitled/DCIM", "Untitled"],
    ["DCIM", "DCIM"],
  ];
  for (const [path, want] of cases) assert.equal(volumeName(path), want, `volumeName(${path})`);
});
