"""What several benchmark scripts share; no script imports another script.

  workload  the seeded Zipf corpus, its queries and title field, postings
  measure   memory (RSS, peaks), timing, forked children under a budget, rounds
  peers     quillrank's classes and the peer libraries as measured subjects
  report    number formats, plain and markdown tables, the machine line
"""
